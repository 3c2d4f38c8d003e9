#!/usr/bin/env bash
# demo_test.sh DEMO CORVANE: runs the demo and checks that its account shows the bot's log and
# names, in order, the typing and the preview edit (the two start together, so either may reach
# Discord first), both posts with their files and texts, and the second edit. Exit 77 (skipped)
# where the demo cannot make a private network namespace.
set -uo pipefail
output=$("$1" "$2" 2>&1)
status=$?
echo "$output"
[[ $status == 77 ]] && exit 77
[[ $status == 0 ]] || { echo "demo_test: the demo exited with $status"; exit 1; }
typing='^ *[0-9]+\. showed "is typing\.\.\." in channel 66'
edit='^ *[0-9]+\. edited the request message 78 with \{"flags":4\}: its link previews are hidden'
# One step a line; the patterns of a step, separated by a tab, may match in any order.
steps=(
  'INFO  \[corvane\] Sent 102580488$'
  'INFO  \[corvane\] Sent 95396213$'
  "$typing"$'\t'"$edit"
  '^ *[0-9]+\. posted a message: file "102580488\.png" \([0-9,]+ bytes\), text "<https://www\.pixiv\.net/artworks/102580488>"'
  '^ *[0-9]+\. posted a message: file "95396213\.png" \([0-9,]+ bytes\), text "<https://www\.pixiv\.net/en/artworks/95396213>"'
  "$edit"
)
# Each step after the one before it: the search goes on after the step's last line.
rest=$output
for step in "${steps[@]}"; do
  IFS=$'\t' read -r -a patterns <<<"$step"
  last=0
  for pattern in "${patterns[@]}"; do
    line=$(grep -n -E -m1 -- "$pattern" <<<"$rest" | cut -d: -f1)
    [[ -n $line ]] || { echo "demo_test: no line matching /$pattern/ in its place"; exit 1; }
    ((line > last)) && last=$line
  done
  rest=$(tail -n +"$((last + 1))" <<<"$rest")
done
