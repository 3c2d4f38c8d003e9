# awk -v version=V -v date=D -f manpage.awk README.md > corvane.8
# Writes the manual page corvane(8) from the README: its opening paragraph, and the tables of the
# settings, of the log lines and of the exit statuses, so that the page and the README cannot part.

# Markdown inline text as roff: backslashes escaped, code and bold in bold, links as their text.
function inline(text,    out, parts, n, i, link) {
  gsub(/\\/, "\\e", text)
  while (match(text, /\[[^]]*\]\([^)]*\)/)) {
    link = substr(text, RSTART + 1, RLENGTH - 1)
    sub(/\]\(.*$/, "", link)
    text = substr(text, 1, RSTART - 1) link substr(text, RSTART + RLENGTH)
  }
  n = split(text, parts, "`")
  out = parts[1]
  for (i = 2; i <= n; i++) out = out (i % 2 == 0 ? "\\fB" : "\\fR") parts[i]
  text = out
  n = split(text, parts, /\*\*/)
  out = parts[1]
  for (i = 2; i <= n; i++) out = out (i % 2 == 0 ? "\\fB" : "\\fR") parts[i]
  gsub(/-/, "\\-", out)
  return out
}

# A line of roff text that must not start a request.
function text_line(text) {
  if (text ~ /^[.']/) text = "\\&" text
  return text
}

function cells(line, out,    n, i) {
  sub(/^\| */, "", line)
  sub(/ *\|$/, "", line)
  n = split(line, out, / \| /)
  for (i = 1; i <= n; i++) { sub(/^ +/, "", out[i]); sub(/ +$/, "", out[i]) }
  return n
}

# A table's rows below its header, as tagged paragraphs: the first cells the tag, the last the text.
function table_row(line, tags,    c, n, tag, i) {
  n = cells(line, c)
  tag = inline(c[1])
  for (i = 2; i <= tags; i++) tag = tag " \\(em " inline(c[i])
  table = table ".TP\n" text_line(tag) "\n" text_line(inline(c[n])) "\n"
}

BEGIN { section = ""; intro = ""; }

/^## / {
  section = substr($0, 4)
  next
}

section == "" && /^# / { next }
section == "" && intro_done == 0 {
  if ($0 == "") { if (intro != "") intro_done = 1; next }
  intro = intro text_line(inline($0)) "\n"
  next
}

/^\|/ {
  if ($0 ~ /^\|[-| ]+\|$/) next
  if (!(section in header_seen)) { header_seen[section] = 1; next }
  table = ""
  if (section == "Settings") { table_row($0, 1); settings = settings table }
  else if (section == "What it logs") { table_row($0, 2); logs = logs table }
  else if (section == "Command line and exit statuses") { table_row($0, 1); statuses = statuses table }
  next
}

END {
  if (settings == "" || logs == "" || statuses == "") {
    print "manpage.awk: the README lacks the settings, log or exit status table" > "/dev/stderr"
    exit 1
  }
  print ".TH CORVANE 8 \"" date "\" \"Corvane " version "\" \"System Administration\""
  print ".SH NAME"
  print "corvane \\- Discord bot that re\\-posts pixiv artwork images"
  print ".SH SYNOPSIS"
  print ".B corvane"
  print ".I TOKEN"
  print ".br"
  print ".B corvane"
  print "\\-h | \\-\\-help | \\-V | \\-\\-version"
  print ".SH DESCRIPTION"
  printf "%s", intro
  print ".PP"
  print "The token is wiped from the process's visible arguments as soon as it is read. The"
  print "systemd units corvane.service and corvane@.service hand it over from"
  print ".IR /etc/corvane/token ."
  print ".SH OPTIONS"
  print ".TP"
  print ".I TOKEN"
  print "the Discord bot token"
  print ".TP"
  print "\\fB\\-h\\fR, \\fB\\-\\-help\\fR"
  print "prints the help screen"
  print ".TP"
  print "\\fB\\-V\\fR, \\fB\\-\\-version\\fR"
  print "prints the version line"
  print ".SH ENVIRONMENT"
  print "An empty value counts as unset."
  printf "%s", settings
  print ".SH LOG LINES"
  print "Standard output carries the log, one line each: date and time, level, \\fB[corvane]\\fR, text."
  print "Each entry below gives the level, the text and its meaning."
  printf "%s", logs
  print ".SH EXIT STATUS"
  printf "%s", statuses
  print ".SH FILES"
  print ".TP"
  print ".I /etc/corvane/token"
  print "the bot token, read by the systemd units"
  print ".TP"
  print ".I /etc/corvane/corvane.env"
  print "the settings every instance of corvane@.service shares"
  print ".TP"
  print ".I /var/lib/corvane"
  print "the saved gateway sessions (StateDirectory=)"
  print ".SH SEE ALSO"
  print ".BR systemctl (1),"
  print ".BR journalctl (1),"
  print ".I /usr/share/doc/corvane/README.md"
}
