#!/usr/bin/env bash
# Checks that every path the documents name exists as written.
#   check-paths.sh SOURCE_DIR BINARY_DIR [FILE.md...]
# Without files: every README.md of the tree and the documents in docs/. A path is a word of a `code span`, of a
# code block (lines indented by four spaces or fenced) or a link target, made only of path characters, that
# begins with a top folder of the tree, with build/, ./ or ../; other words are looked up beside the document
# and ignored when they are not there (installed layouts, names). build/default/ stands for BINARY_DIR.
# Prints each missing path with its document and line; exit code 1 when one is missing.
set -uo pipefail
src=${1:?SOURCE_DIR}
bin=${2:?BINARY_DIR}
shift 2
cd "$src" || exit 2

# Made by scripts/demo.sh, not by the build.
made_by_demo="build/default/root build/default/demo.pam build/default/demo-screenshot.png"

if [ $# -eq 0 ]; then
  mapfile -t files < <(find . -mindepth 1 \( -name build -o -name '.*' -o -name testdata \) -prune -o -name README.md -print |
                       sed 's|^\./||' | sort)
  for f in docs/*.md; do [ -f "$f" ] && files+=("$f"); done
else
  files=("$@")
fi

# Words that may be paths: "LINE<TAB>WORD" for each code span, code-block line and link target.
candidates() {
  awk '
    /^[ \t]*```/ { fenced = !fenced; next }
    {
      text = ""
      if (fenced || $0 ~ /^    /) text = $0
      line = $0
      while (match(line, /`[^`]+`/)) { text = text " " substr(line, RSTART + 1, RLENGTH - 2); line = substr(line, RSTART + RLENGTH) }
      line = $0
      while (match(line, /\]\([^)]+\)/)) { text = text " " substr(line, RSTART + 2, RLENGTH - 3); line = substr(line, RSTART + RLENGTH) }
      n = split(text, words, /[ \t]+/)
      for (i = 1; i <= n; i++) {
        w = words[i]
        gsub(/^["'\''(,;:]+|["'\'',;:).]+$/, "", w)
        if (w ~ /\// && w ~ /^[A-Za-z0-9_.@+\/-]+$/ && w !~ /^\//) print NR "\t" w
      }
    }' "$1"
}

status=0
for doc in "${files[@]}"; do
  dir=$(dirname "$doc")
  while IFS=$'\t' read -r line word; do
    first=${word%%/*}
    target=
    case "$word" in
      build/default | build/default/*)
        case " $made_by_demo " in *" ${word%/} "*) continue ;; esac
        target=$bin${word#build/default} ;;
      build/*) target=$word ;;
      ./* | ../*) target=$dir/$word ;;
      *)
        [ -e "$dir/$word" ] && continue
        [ -e "$first" ] || continue
        target=$word ;;
    esac
    if [ ! -e "$target" ]; then
      echo "$doc:$line: $word does not exist"
      status=1
    fi
  done < <(candidates "$doc")
done
exit $status
