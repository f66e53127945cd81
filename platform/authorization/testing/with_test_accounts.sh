#!/bin/bash
# Runs a command as root in a private mount namespace whose account files are private copies
# with two test accounts added: an administrator (a member of "sudo") and a user who isn't,
# each with a known password. An empty tmpfs covers /var/db, so the authorization database
# starts empty. The accounts and passwords are in the environment:
#   TRD_TEST_ADMIN, TRD_TEST_ADMIN_PASSWORD, TRD_TEST_USER, TRD_TEST_USER_PASSWORD,
#   TRD_TEST_ADMIN_UID, TRD_TEST_USER_UID
# Exits 77 (skipped) when not root.
set -euo pipefail
if [[ $(id -u) != 0 ]]; then
  echo "skipped: needs root"
  exit 77
fi
if [[ -z ${TRD_ACCOUNTS_NAMESPACE:-} ]]; then
  exec unshare --mount --propagation private env TRD_ACCOUNTS_NAMESPACE=1 bash "$0" "$@"
fi
source "$(dirname "$0")/../../../tools/namespace.sh"
accounts=$(mktemp -d /tmp/trd-accounts.XXXXXX)
trap 'rm -rf "$accounts"' EXIT
export TRD_TEST_ADMIN=trd-admin TRD_TEST_USER=trd-user
export TRD_TEST_ADMIN_UID=61001 TRD_TEST_USER_UID=61002
export TRD_TEST_ADMIN_PASSWORD="admin pass 1" TRD_TEST_USER_PASSWORD="user pass 2"
cp /etc/passwd /etc/group /etc/shadow "$accounts/"
for who in ADMIN USER; do
  name_var=TRD_TEST_$who uid_var=TRD_TEST_${who}_UID password_var=TRD_TEST_${who}_PASSWORD
  name=${!name_var} uid=${!uid_var}
  hash=$(openssl passwd -6 -stdin <<<"${!password_var}")
  echo "$name:x:$uid:$uid::/nonexistent:/usr/sbin/nologin" >>"$accounts/passwd"
  echo "$name:x:$uid:" >>"$accounts/group"
  echo "$name:$hash:19000:0:99999:7:::" >>"$accounts/shadow"
done
# The administrator joins the administrators' group.
sed -i -E "s/^(sudo:[^:]*:[^:]*:)(.*)$/\\1\\2,$TRD_TEST_ADMIN/; s/^(sudo:[^:]*:[^:]*:),/\\1/" \
  "$accounts/group"
chmod 0644 "$accounts/passwd" "$accounts/group"
chmod 0640 "$accounts/shadow"
for f in passwd group shadow; do mount --bind "$accounts/$f" "/etc/$f"; done
private_dir /var/db
# The command runs programs as those accounts.
open_to_others "$(dirname "$0")/../../.." "$PWD" "$@"
"$@"
