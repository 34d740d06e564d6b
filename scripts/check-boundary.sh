#!/usr/bin/env bash
# The system's own code reaches the operating system only through Platform/
# and the standard library: no Linux header and no compiler atomic builtin in
# its folders (tests included). Prints each offending line; fails if any.
set -euo pipefail
cd "$(dirname "$0")/.."
folders=(Drivers Kravel ControlPanel Quamber Include)
headers='^[[:space:]]*#[[:space:]]*include[[:space:]]*<(unistd\.h|dlfcn\.h|pthread\.h|fcntl\.h|poll\.h|sys/|linux/|netinet/|arpa/)'
builtins='__atomic_|__sync_'
found=$(grep -rnE --include='*.cpp' --include='*.h' --include='*.hpp' --include='*.c' \
          -e "$headers" -e "$builtins" "${folders[@]}" 2>/dev/null || true)
if [ -n "$found" ]; then
  echo "The system's own code must use Platform/ instead of these:" >&2
  echo "$found" >&2
  exit 1
fi
echo "platform boundary: clean (${folders[*]})"
