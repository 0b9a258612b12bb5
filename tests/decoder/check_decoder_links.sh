#!/usr/bin/env bash
# Only the programs that read mail back carry the MIME decoder: the decode
# command does, the service, the queue command and the set-group-ID sendmail
# front end do not. Arguments: the decode command, then the others.
set -euo pipefail
command -v nm >/dev/null || { echo "nm is missing (binutils)"; exit 77; }
decoder_symbols() { nm -C "$1" | grep -E ' (T|W) tw::Tms(Custom|Message|Article|Mime)Decoder::' || true; }

decode=$1; shift
if [ -z "$(decoder_symbols "$decode")" ]; then
  echo "FAIL: $decode shows no decoder symbol: nm cannot read it (stripped?)"; exit 1
fi
status=0
for program in "$@"; do
  found=$(decoder_symbols "$program")
  if [ -n "$found" ]; then
    echo "FAIL: $program links the decoder:"; echo "$found" | head -5; status=1
  fi
done
[ $status -eq 0 ] && echo "no decoder symbol in: $*"
exit $status
