#!/bin/sh
# Prints the shell commands of one example of the README: the ```sh block that directly follows
# the line "<!-- example: NAME -->". Fails when there is no such block, so a test that runs an
# example notices when the README loses it.
#
#   readme_example.sh README NAME
set -eu
readme=$1
name=$2
awk -v mark="<!-- example: $name -->" '
  $0 == mark { armed = 1; next }
  armed == 1 && $0 == "```sh" { inside = 1; armed = 0; found = 1; next }
  armed == 1 { armed = 0 }
  inside == 1 && $0 == "```" { inside = 0; exit }
  inside == 1 { print }
  END { if (!found) exit 1 }
' "$readme" || {
  echo "readme_example.sh: no example '$name' in $readme" >&2
  exit 1
}
