// Plain English for every message the service sends: the details of its error replies,
// the messages of its progress events and the errors that end a job. The service's own
// words are always shown as they are; these readings sit beside them for readers who
// do not know Bosnian or the service's shorthand. One table, checked by a test against
// every message text in the service's source, so a new message cannot go unread.

const FRAME_REFUSALS =
  /^(Unsupported HTTP version|Request target too long|Control character in header .*|Malformed Content-Length header|Unsupported Transfer-Encoding|More than one (Content-Length|Transfer-Encoding|Host) header|Content-Length together with Transfer-Encoding|Missing Host header|Malformed Host header|Request header fields too large|Malformed request: .*)$/s;

// [pattern, reading of the match]; the first pattern that matches gives the reading.
export const MESSAGES = [
  // Scanning
  [/^Folder ne postoji: (.*)$/s, (m) => `That folder does not exist: ${m[1]}`],
  [
    /^Folder path must be absolute: (.*)$/s,
    (m) => `Type the folder’s full path, starting with “/”; “${m[1]}” is not one.`,
  ],
  [/^Not a folder: (.*)$/s, (m) => `That is a file, not a folder: ${m[1]}`],
  [
    /^Session ne postoji$/,
    () => 'That scan is not known to the service (it may have been started on another catalogue).',
  ],
  [
    /^This scan has run, and what it catalogued stays; only a scan that never started can be dropped$/,
    () =>
      'That scan has already read its folder; its photos stay in the catalogue. Only a scan that never started can be removed.',
  ],
  [/^Scan dropped\.$/, () => 'The scan that never started was removed.'],
  [
    /^Scanning (.*) would catalogue the whole file system; choose the folder that holds your photos$/s,
    (m) => `${m[1]} is the whole disk, not a photo folder. Type the folder that holds your photos.`,
  ],
  [
    /^The folder (.*) lies in the system's own folder (.*), which holds no photos of yours; choose the folder that holds your photos$/s,
    (m) =>
      `${m[1]} is one of the system’s own folders (${m[2]}), not a photo folder. Type the folder that holds your photos.`,
  ],
  [/^Nema slika u folderu\.$/, () => 'There are no image files in that folder or below it.'],
  [
    /^Sve (\d+) slika već scanirano\.$/,
    (m) => `All ${m[1]} photos there are already in the catalogue; nothing new to read.`,
  ],
  [/^\[Scanner\] Greška za (.*?): (.*)$/s, (m) => `Could not read ${m[1]}: ${m[2]}`],
  // Scene analysis and search
  [
    /^Sve slike su već obrađene\.$/,
    () => 'Every photo has already been analysed; nothing new to do.',
  ],
  [
    /^Model file (.*) is missing; run `make models` to fetch it$/s,
    (m) =>
      `The scene model is not installed (${m[1]} is missing). Run “make models” in the Nimbrel folder once, then try again.`,
  ],
  [
    /; run `make models` to fetch it again$/,
    () =>
      'The scene model file is damaged or incomplete. Run “make models” in the Nimbrel folder to fetch it again.',
  ],
  [
    /^The photos were analysed with another model/,
    () =>
      'The photos were analysed with a different scene model than the one installed now. Run “Analyse scenes” again before searching.',
  ],
  [/^Search text is empty/, () => 'Type a few words to search for.'],
  // Faces
  [
    /^Face model (.*?) (is missing|cannot be loaded|is not the expected model)/s,
    (m) =>
      `The face model ${m[1]} ${m[2] === 'is missing' ? 'is not installed' : 'could not be used'}. Run “make models” in the Nimbrel folder, then try again.`,
  ],
  [
    /^Face detection is already running\.$/,
    () => 'Faces are already being detected (in another window, perhaps); wait until that ends.',
  ],
  [/^Nema novih slika za face detection\.$/, () => 'No newly analysed photos to search for faces.'],
  [/^Grupišem lica po osobama\.\.\.$/, () => 'Grouping the faces into people…'],
  // Events
  [/^Nema slika\.$/, () => 'There are no photos in the catalogue yet: scan a folder first.'],
  [/^Učitavam slike\.\.\.$/, () => 'Loading the photos…'],
  [/^Grupišem (\d+) slika\.\.\.$/, (m) => `Grouping ${m[1]} photos into events…`],
  [/^Pronašao (\d+) eventova, čuvam\.\.\.$/, (m) => `Found ${m[1]} events; saving them…`],
  // Plan and execution
  [/^Učitavam podatke\.\.\.$/, () => 'Loading the catalogue…'],
  [/^Pravim plan za (\d+) slika\.\.\.$/, (m) => `Making the plan for ${m[1]} photos…`],
  [/^Plan je prazan\.$/, () => 'The plan is empty: there is nothing to copy or move.'],
  [
    /^Cancelled after (\d+) files\.$/,
    (m) =>
      `Stopped as asked, after ${m[1]} files. What was placed stays; run it again to go on, or undo it.`,
  ],
  [/^Cancel requested\.$/, () => 'Stopping before the next file…'],
  [
    /^Nothing to undo\.$/,
    () => 'Nothing in that folder was placed by Nimbrel, or it was all taken back already.',
  ],
  [
    /^Nothing was copied or moved into (.*) by this program/s,
    (m) =>
      `Nimbrel has not copied or moved anything into ${m[1]}, so there is nothing to undo there.`,
  ],
  [/^The destination must be a folder path$/, () => 'Type the output folder’s path.'],
  [
    /^The destination must be an absolute path: (.*)$/s,
    (m) => `Type the output folder’s full path, starting with “/”; “${m[1]}” is not one.`,
  ],
  [
    /^The destination is a file, not a folder: (.*)$/s,
    (m) => `The output folder is a file: ${m[1]}. Choose a folder.`,
  ],
  [
    /^The destination (.*) lies outside (.*)$/s,
    (m) => `The plan would place a file outside the output folder ${m[2]}; make the plan again.`,
  ],
  [
    /^The destination (.*) is the whole file system; choose a folder of its own for the organised photos$/s,
    () =>
      'The output folder cannot be the whole disk (“/”). Choose a new, empty folder for the organised photos.',
  ],
  [
    /^The destination (.*) lies in the system's own folder (.*); choose a folder of your own$/s,
    (m) =>
      `${m[1]} is inside the system’s own folder ${m[2]}. Choose a folder of your own for the organised photos.`,
  ],
  [
    /^The destination (.*) only holds other folders; choose a folder inside it for the organised photos$/s,
    (m) =>
      `${m[1]} is a folder that holds other people’s or disks’ folders. Choose a new folder inside it.`,
  ],
  [
    /^The destination (.*) is your home folder itself; choose a folder inside it, such as (.*)$/s,
    (m) =>
      `The output folder cannot be your home folder itself (${m[1]}). Choose a new folder inside it, such as ${m[2]}.`,
  ],
  [
    /^The destination (.*) holds the catalogue (.*); choose a folder outside it$/s,
    (m) => `${m[1]} holds Nimbrel’s own catalogue (${m[2]}). Choose a folder outside it.`,
  ],
  [
    /^The destination (.*) holds (.*), which holds photos of this plan; choose a folder outside it$/s,
    (m) =>
      `${m[1]} holds your photos (${m[2]}); the organised copies would mix with them. Choose a folder outside your photos.`,
  ],
  [
    /^The destination (.*) is inside (.*), the output folder of an earlier run; name (.*) as the destination to add to it, or choose a folder outside it$/s,
    (m) =>
      `${m[1]} is inside ${m[2]}, where an earlier copy or move put its files. Choose ${m[3]} itself as the output folder to add to it, or a folder outside it.`,
  ],
  [
    /^The destination (.*) lies inside (.*?),/s,
    (m) =>
      `The output folder ${m[1]} is inside ${m[2]}, where the photos are. Choose a folder outside your photos, such as a new folder beside them.`,
  ],
  [/^The destination .*NUL/s, () => 'The output folder’s path holds a character no path can hold.'],
  [
    /^The catalogue (.*) stayed locked by another program for 20 seconds \((.*)\); close the other program using it, then run this step again$/s,
    (m) =>
      `Another program kept Nimbrel’s catalogue (${m[1]}) busy for 20 seconds. Close the other program that has it open (another Nimbrel, or a database tool), then run this step again; nothing was lost.`,
  ],
  [
    /^(.*) Run with --regroup to regroup anyway and lose those edits\.$/s,
    (m) =>
      `${m[1]} (From the terminal: add --regroup to “nimbrel index” to regroup anyway; your names and moves would then be lost.)`,
  ],
  [
    /^Regrouping would lose (.*) and (.*) you made; the events are kept as they were\.$/s,
    (m) =>
      `Grouping the events again would throw away ${m[1]} and ${m[2]} you made, so the events were left as they are.`,
  ],
  [
    /^body\.mode: Input should be 'copy' or 'move'$/,
    () => 'The run must be a copy or a move; nothing was done.',
  ],
  // Catalogue edits
  [/^Photo not found$/, () => 'That photo is no longer in the catalogue.'],
  [
    /^Cannot delete file: (.*)$/s,
    (m) =>
      `The file could not be deleted from the disk (${m[1]}); the catalogue was left as it was.`,
  ],
  [/^Is a directory$/, () => 'That is a folder, not a file.'],
  [/^The name must not be empty$/, () => 'Type a name; it cannot be empty.'],
  [
    /^(\w*) ?must be (a list of photo ids|a list of ids|an id or null|an id|true or false)$/,
    () => 'The page sent the service something it could not read; reload the page and try again.',
  ],
  // Runs into an output folder
  [
    /^Another copy, move or undo is running into (.*); wait until it ends or cancel it, then try again$/s,
    (m) =>
      `Nimbrel is already copying, moving or undoing into ${m[1]}. Wait for it to finish or cancel it, then try again.`,
  ],
  [/^cannot write (.*)$/s, (m) => `Nimbrel could not write ${m[1]}; check the disk and its space.`],
  // Events
  [/^Events are up to date\.$/, () => 'The events already match the photos; nothing to regroup.'],
  [
    /^Home needs lat \(-90 to 90\) and lon \(-180 to 180\) in degrees$/,
    () => 'Give home as a latitude (−90 to 90) and a longitude (−180 to 180), in degrees.',
  ],
  // People and their faces
  [
    /^Clustering the faces an interrupted run left\.\.\.$/,
    () => 'Grouping the faces that an interrupted run found into people…',
  ],
  [/^Person (\d+) not found$/, () => 'That person is no longer in the catalogue; reload the page.'],
  [/^Face (\d+) not found$/, () => 'That face is no longer in the catalogue; reload the page.'],
  [
    /^Face (\d+) marks a photo without faces, not a face$/,
    () => 'That entry only records a photo without faces; it is not a face.',
  ],
  [/^Face (\d+) has no person$/, () => 'That face does not belong to anyone yet.'],
  [
    /^Face (\d+) is not a face of person (\d+)$/,
    () => 'That face does not belong to this person any more; reload the page.',
  ],
  [/^Cannot merge a person into itself$/, () => 'Choose at least one other person to merge.'],
  [/^(\w+) must not be empty$/, () => 'Choose at least one first.'],
  [
    /^Give either person_id or new_person$/,
    () => 'Choose a person, or type a name for a new one (not both).',
  ],
  [/^Nothing to undo$/, () => 'There is no correction left to take back.'],
  // Thumbnails
  [
    /^thumbnail size must be between 1 and (\d+) pixels$/,
    (m) => `A picture can be asked for at 1 to ${m[1]} pixels only.`,
  ],
  // The service's frame
  [/^Nimbrel API running$/, () => 'The service runs, but it did not find its page files.'],
  [
    /^Cross-site request refused$/,
    () => 'The service refused a request that came from another web site.',
  ],
  [
    /^(Host|Origin) not allowed$/,
    () =>
      'The service only answers pages opened from this computer (http://localhost); open the page that way.',
  ],
  [/^Request body too large$/, () => 'The request was too large for the service to take.'],
  [
    FRAME_REFUSALS,
    () => 'The browser’s request was malformed and the service refused it; reload the page.',
  ],
  [/is not available in this build yet$/, () => 'This version of the service cannot do this yet.'],
  [
    /^(body|query|path)\.(\w+): (.*)$/s,
    (m) => `The service did not accept the ${m[2].replace(/_/g, ' ')} it was sent (${m[3]}).`,
  ],
  [/^body: (.*)$/s, (m) => `The service could not read what the page sent (${m[1]}).`],
];

/** The plain-English reading of a service message, or null when the table has none. */
export function readingOf(text) {
  if (typeof text !== 'string' || !text) return null;
  for (const [pattern, say] of MESSAGES) {
    const match = pattern.exec(text);
    if (match) return say(match);
  }
  return null;
}

/** The reading to show beside a message: '' when there is none or it says the same. */
export function plainWords(text) {
  const plain = readingOf(text);
  return plain && plain !== text ? plain : '';
}
