#!/bin/sh
# The exchange API's results are codes a caller must look at: a call that
# drops one must not build. Compiles a use that keeps the result (it must
# build) and, for each function, one that drops it (it must not).
#   check_nodiscard.sh CXX SOURCE_DIR
set -u
cxx=$1
top=$2
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
compile() {
  printf '#include "link/exchange.h"\nusing namespace vktl::link;\nint f(Handle h, Scratch& s, uint8_t* d) {\n%s\n}\n' "$1" >"$work/t.cpp"
  "$cxx" -std=c++20 -fsyntax-only -Werror=unused-result -I"$top" -I"$top/include" "$work/t.cpp" 2>"$work/err"
}
if ! compile '  return exchange(h, 0x4F) + exchange(h, 0x4F, {}, s) + wake_reader(h);'; then
  echo "check_nodiscard: the use that keeps the results does not build:" >&2
  cat "$work/err" >&2
  exit 1
fi
failed=0
for call in 'exchange(h, 0x4F);' 'exchange(h, 0x4F, {}, s);' 'exchange(h, 0x4F, {}, std::span<uint8_t>(d, 1));' \
            'send_command(h, 0x4F, 0, d);' 'receive_reply(h, s);' 'receive_reply(h, std::span<uint8_t>(d, 1));' \
            'wake_reader(h);'; do
  if compile "  $call return 0;"; then
    echo "check_nodiscard: '$call' builds, dropping its result" >&2
    failed=1
  elif ! grep -q "unused-result\|ignoring return value" "$work/err"; then
    echo "check_nodiscard: '$call' fails to build for another reason:" >&2
    cat "$work/err" >&2
    failed=1
  fi
done
exit $failed
