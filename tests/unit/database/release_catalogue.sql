-- A catalogue as the release without schema versions made it (its creation script, then
-- rows in every table, and a face whose photo was deleted while foreign keys were off).
PRAGMA foreign_keys=OFF;
BEGIN TRANSACTION;
CREATE TABLE photos (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    path TEXT UNIQUE NOT NULL,
    filename TEXT NOT NULL,
    file_size INTEGER,
    width INTEGER,
    height INTEGER,
    file_hash TEXT,
    perceptual_hash TEXT,
    taken_at TEXT,
    gps_lat REAL,
    gps_lon REAL,
    camera_make TEXT,
    camera_model TEXT,
    clip_embedding BLOB,
    clip_labels TEXT,
    blur_score REAL,
    brightness REAL,
    quality_score REAL,
    event_id INTEGER,
    duplicate_group INTEGER,
    is_best_in_group INTEGER DEFAULT 0,
    scanned_at TEXT DEFAULT (datetime('now')),
    processed_at TEXT
);
INSERT INTO photos VALUES(1,'/lib/a.jpg','a.jpg',1234,640,480,'d41d8cd98f00b204e9800998ecf8427e','8f373714acfcf4d0','2023-07-14T10:00:00',43.85000000000000142,18.399999999999998578,'Canon','EOS 5D','[0.1, 0.2]','{"beach": 0.5}',12.25,0.5,42.5,1,1,1,'2023-07-20 10:00:00','2023-07-20 10:05:00');
INSERT INTO photos VALUES(2,'/lib/b.jpg','b.jpg',1200,640,480,'0cc175b9c0f1b6a831c399e269772661','8f373714acfcf4d1','2023-07-15T18:00:00',NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,1,1,0,'2026-12-16 00:18:45',NULL);
INSERT INTO photos VALUES(3,'/lib/č c.jpg','č c.jpg',999,100,200,'92eb5ffee6ae2fec3ad71c777531578f','0000000000000000','2023-09-01T12:00:00',NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,2,NULL,0,'2026-12-16 00:18:45',NULL);
CREATE TABLE faces (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    photo_id INTEGER NOT NULL REFERENCES photos(id) ON DELETE CASCADE,
    person_id INTEGER,
    embedding BLOB NOT NULL,
    bbox_x INTEGER,
    bbox_y INTEGER,
    bbox_w INTEGER,
    bbox_h INTEGER,
    confidence REAL
);
INSERT INTO faces VALUES(1,1,1,'[0.3, 0.4]',10,20,30,40,0.9000000000000000222);
INSERT INTO faces VALUES(2,2,1,'[0.31, 0.41]',11,21,31,41,0.8000000000000000444);
INSERT INTO faces VALUES(3,3,NULL,'[]',NULL,NULL,NULL,NULL,0.0);
INSERT INTO faces VALUES(4,99,1,'[0.5]',NULL,NULL,NULL,NULL,0.69999999999999995559);
CREATE TABLE people (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT DEFAULT 'Unknown',
    thumbnail_path TEXT,
    face_count INTEGER DEFAULT 0,
    created_at TEXT DEFAULT (datetime('now'))
);
INSERT INTO people VALUES(1,'Ana','/lib/a.jpg',2,'2026-12-16 00:18:45');
INSERT INTO people VALUES(2,'Unknown',NULL,0,'2026-12-16 00:18:45');
CREATE TABLE events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT,
    category TEXT,
    start_date TEXT,
    end_date TEXT,
    photo_count INTEGER DEFAULT 0,
    thumbnail_path TEXT,
    created_at TEXT DEFAULT (datetime('now'))
);
INSERT INTO events VALUES(1,'Ljeto 2023','holiday','2023-07-14T10:00:00','2023-07-15T18:00:00',2,'/lib/a.jpg','2026-12-16 00:18:45');
INSERT INTO events VALUES(2,'Rođendan','birthday','2023-09-01T12:00:00','2023-09-01T20:00:00',1,'/lib/c.jpg','2026-12-16 00:18:45');
CREATE TABLE scan_sessions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    folder_path TEXT NOT NULL,
    total_files INTEGER DEFAULT 0,
    scanned INTEGER DEFAULT 0,
    processed INTEGER DEFAULT 0,
    status TEXT DEFAULT 'pending',
    started_at TEXT DEFAULT (datetime('now')),
    finished_at TEXT
);
INSERT INTO scan_sessions VALUES(1,'/lib',3,3,0,'done','2026-12-16 00:18:45','2023-07-20T10:01:00');
CREATE TABLE user_event_names (
    event_id INTEGER PRIMARY KEY,
    name TEXT NOT NULL
);
INSERT INTO user_event_names VALUES(2,'Rođendan');
CREATE TABLE user_photo_moves (
    photo_id INTEGER PRIMARY KEY,
    event_id INTEGER NOT NULL
);
INSERT INTO user_photo_moves VALUES(3,2);
CREATE TABLE user_keep_choices (
    members TEXT PRIMARY KEY,
    kept TEXT NOT NULL
);
INSERT INTO user_keep_choices VALUES('1,2','1');
DELETE FROM sqlite_sequence;
INSERT INTO sqlite_sequence VALUES('events',2);
INSERT INTO sqlite_sequence VALUES('photos',3);
INSERT INTO sqlite_sequence VALUES('people',2);
INSERT INTO sqlite_sequence VALUES('faces',4);
INSERT INTO sqlite_sequence VALUES('scan_sessions',1);
CREATE INDEX idx_photos_event ON photos(event_id);
CREATE INDEX idx_photos_taken_at ON photos(taken_at);
CREATE INDEX idx_photos_phash ON photos(perceptual_hash);
CREATE INDEX idx_faces_photo ON faces(photo_id);
CREATE INDEX idx_faces_person ON faces(person_id);
CREATE INDEX idx_photos_processed ON photos(processed_at);
COMMIT;
