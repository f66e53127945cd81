// Prints a new access key in its text form, as a person would choose one for a machine: 16
// random bytes as 26 symbols of Crockford's base-32 alphabet, then the two symbols of its
// 10-bit check, in seven groups of four.
//   node access_key.mjs LABELS.json   (daemon/remote/access_key_labels.json)
import { createHash, randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';

const ALPHABET = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';
const labels = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const key = randomBytes(16);
const digest = createHash('sha256').update(Buffer.from(labels.check, 'utf8')).update(key).digest();
const check = (digest[0] << 2) | (digest[1] >> 6);
const symbols = new Array(28);
let n = BigInt('0x' + key.toString('hex'));
for (let i = 25; i >= 0; i--) {
  symbols[i] = Number(n & 31n);
  n >>= 5n;
}
symbols[26] = check >> 5;
symbols[27] = check & 31;
const text = symbols.map((s) => ALPHABET[s]).join('');
process.stdout.write(text.match(/.{4}/g).join('-') + '\n');
key.fill(0);
