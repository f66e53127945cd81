# The support-file verb run as a person runs it: through sudo (SUDO_UID and SUDO_GID set) the
# file lands on that account's Desktop or in the folder named, owned by the account; opened
# with the test key it holds every entry, the seeded address, account, computer name and
# search domain masked, and no access key or bearer token. A folder that is a link, another
# account's, or full leaves the verb's text and no file.
source "$(dirname "$0")/lib.sh"
require_root
enter_namespace "$@"
daemon=$1
key_file=$2

# The install: the daemon in the bundle's layout with the install's own libsodium.
install_bundle "$daemon" "$daemon"
mkdir -p "$contents/Frameworks"
cp "$(ls /usr/lib/*/libsodium.so.23 | head -n 1)" "$contents/Frameworks/libsodium.dylib"
verb="$contents/MacOS/TovanRemoteDesktop"

# A person of this namespace only: private copies of the account files.
uid=4301
home=/var/db/home/sfperson
for f in passwd group; do
  cp "/etc/$f" "/var/db/$f"
  mount --bind "/var/db/$f" "/etc/$f"
done
echo "sfperson:x:$uid:$uid::$home:/bin/sh" >>/etc/passwd
echo "sfperson:x:$uid:" >>/etc/group
mkdir -p "$home/Desktop"
chown -R "$uid:$uid" "$home"

# The computer's name, as the naming tool reads it, and logs seeded with what must not leave
# the machine.
host=sfmac-seeded
echo "$host" >/var/db/hostname
mount --bind /var/db/hostname /etc/hostname
secret_key="AKIA-seeded-access-key-0123456789"
bearer="seeded-bearer-token-abcdefghijklmnop"
domain=corp.sf-seeded.example
{ grep -v '^\(search\|domain\)' /etc/resolv.conf || true; echo "search $domain"; } >/var/db/resolv.conf
mount --bind /var/db/resolv.conf /etc/resolv.conf
cat >/var/log/com.qk.vrx.remote-desktop.daemon.log <<EOF
connected from 192.0.2.77 for /Users/sfperson/Desktop on $host
EOF
echo "resolved printer.$domain" >>/var/log/com.qk.vrx.remote-desktop.daemon.log
# Secrets where the machine keeps them: the keychain's item and the daemon's directory.
mkdir -p -m 0700 /Library/Keychains/System.keychain /var/db/com.qk.vrx.remote-desktop
echo "$bearer $secret_key" >/Library/Keychains/System.keychain/machine-credential
echo "$bearer" >/var/db/com.qk.vrx.remote-desktop/credential

person() { env SUDO_UID=$uid SUDO_GID=$uid SUDO_USER=sfperson "$@"; }

# To the Desktop.
capture person "$verb" support-file
expect_eq "$RC" 0 "exit code: $ERR"
file=$(ls "$home/Desktop"/Tovan_Remote_Desktop_macOS_Log_*.sf)
expect_eq "$(stat -c '%u %g' "$file")" "$uid $uid" "the file's owner"

# Opened with the test key: the blocks, then the archive.
python3 - "$file" "$key_file" "$host" "$domain" "$secret_key" "$bearer" <<'PY'
import ctypes, glob, io, sys, zipfile
path, key_file, host, domain, secret_key, bearer = sys.argv[1:]
keys = dict(line.split() for line in open(key_file) if line[:1] in "ps")
pk, sk = bytes.fromhex(keys["public"]), bytes.fromhex(keys["secret"])
sodium = ctypes.CDLL(glob.glob("/usr/lib/*/libsodium.so.23")[0])
assert sodium.sodium_init() >= 0
data, archive = open(path, "rb").read(), b""
for at in range(0, len(data), 1048624):
    box = data[at:at + 1048624]
    out = ctypes.create_string_buffer(len(box) - 48)
    assert sodium.crypto_box_seal_open(out, box, ctypes.c_ulonglong(len(box)), pk, sk) == 0
    archive += out.raw
z = zipfile.ZipFile(io.BytesIO(archive))
assert z.testzip() is None
names = z.namelist()
assert names[:2] == ["agent.txt", "status.txt"] and names[-1] == "unified.txt", names
assert "logs/com.qk.vrx.remote-desktop.daemon.log" in names, names
assert z.read("status.txt").decode().startswith("No status: "), z.read("status.txt")
log = z.read("logs/com.qk.vrx.remote-desktop.daemon.log").decode()
assert "printer.<domain>" in log, log
for seeded in ["192.0.2.77", "sfperson", host, domain]:
    assert seeded not in log, (seeded, log)
everything = b"".join(z.read(n) for n in names)
for seeded in (secret_key, bearer):
    assert seeded.encode() not in everything
PY

# The folder named, the person's own.
mkdir "$home/out"
chown "$uid:$uid" "$home/out"
capture person "$verb" support-file "$home/out"
expect_eq "$RC" 0 "exit code in a folder: $ERR"
expect_eq "$(stat -c '%u' "$home/out"/*.sf)" "$uid" "the owner in a folder"

# Refused folders: a link, another account's, a full one; nothing left behind.
ln -s "$home/out" "$home/link"
mkdir /var/db/roots
capture person "$verb" support-file "$home/link"
expect_eq "$RC" 1 "a link"
capture person "$verb" support-file /var/db/roots
expect_eq "$RC" 1 "another account's folder"
expect_eq "$(ls /var/db/roots | wc -l)" 0 "nothing in another account's folder"
mkdir "$home/full"
mount -t tmpfs -o size=16k,mode=0755 tmpfs "$home/full"
chown "$uid:$uid" "$home/full"
dd if=/dev/zero of="$home/full/filler" bs=4k count=4 2>/dev/null || true
capture person "$verb" support-file "$home/full"
expect_eq "$RC" 1 "a full folder"
expect_eq "$(ls "$home/full" | grep -c '\.sf$' || true)" 0 "nothing left in a full folder"

# Not root: only the sudo text.
capture setpriv --reuid "$uid" --regid "$uid" --clear-groups "$verb" support-file "$home/out"
expect_eq "$RC" 4 "not root"
expect_eq "$ERR" "Run this with sudo." "not root's text"
echo ok
