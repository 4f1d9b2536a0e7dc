// Plain English for the service's own messages. The service's words are always shown
// as they are; these sit beside them for readers who do not know Bosnian or the
// service's shorthand. Unknown messages get nothing beside them.

const PLAIN = [
  [/^Folder ne postoji: (.*)$/s, (m) => `That folder does not exist: ${m[1]}`],
  [
    /^Session ne postoji$/,
    () => 'That scan is not known to the service (it may have been started on another catalogue).',
  ],
  [/^Nema slika u folderu\.$/, () => 'There are no image files in that folder or below it.'],
  [
    /^Sve (\d+) slika već scanirano\.$/,
    (m) => `All ${m[1]} photos there are already in the catalogue; nothing new to read.`,
  ],
  [/^Nema slika\.$/, () => 'There are no photos in the catalogue yet: scan a folder first.'],
  [/^Učitavam slike\.\.\.$/, () => 'Loading the photos…'],
  [/^Učitavam podatke\.\.\.$/, () => 'Loading the catalogue…'],
  [/^Grupišem (\d+) slika\.\.\.$/, (m) => `Grouping ${m[1]} photos into events…`],
  [/^Pronašao (\d+) eventova, čuvam\.\.\.$/, (m) => `Found ${m[1]} events; saving them…`],
  [
    /^Sve slike su već obrađene\.$/,
    () => 'Every photo has already been analysed; nothing new to do.',
  ],
  [/^Nema novih slika za face detection\.$/, () => 'No newly analysed photos to search for faces.'],
  [/^Grupišem lica po osobama\.\.\.$/, () => 'Grouping the faces into people…'],
  [/^Pravim plan za (\d+) slika\.\.\.$/, (m) => `Making the plan for ${m[1]} photos…`],
  [/^Plan je prazan\.$/, () => 'The plan is empty: there is nothing to copy or move.'],
  [/^Photo not found$/, () => 'That photo is no longer in the catalogue.'],
  [
    /^Cannot delete file: (.*)$/s,
    (m) =>
      `The file could not be deleted from the disk (${m[1]}); the catalogue was left as it was.`,
  ],
  [
    /^Cross-site request refused$/,
    () => 'The service refused a request that came from another web site.',
  ],
  [/^Request body too large$/, () => 'The request was too large for the service to take.'],
  [/is not available in this build yet$/, () => 'This version of the service cannot do this yet.'],
  [
    /^(body|query|path)\.(\w+): (.*)$/,
    (m) => `The service did not accept the ${m[2].replace(/_/g, ' ')} it was sent (${m[3]}).`,
  ],
  [/^\[Scanner\] Greška za (.*?): (.*)$/s, (m) => `Could not read ${m[1]}: ${m[2]}`],
];

/** The plain-English reading of a service message, or '' when there is none. */
export function plainWords(text) {
  if (typeof text !== 'string' || !text) return '';
  for (const [pattern, say] of PLAIN) {
    const match = pattern.exec(text);
    if (match) {
      const plain = say(match);
      return plain === text ? '' : plain;
    }
  }
  return '';
}
