#!/usr/bin/env python3
"""Manual pages from the texts users already read, made at build time.

  manpage.py tool ETHCFG OUT.8
      ethcfg(8) from the tool's own help: `ethcfg --help` names the
      subcommands, `ethcfg SUBCOMMAND --help` gives each one's usage,
      options, files and exit statuses. A subcommand, option or exit status
      is in the page exactly when the help has it.
  manpage.py markdown SRC.md NAME SECTION SUMMARY OUT [HEADING]
      A page from Markdown documentation: the whole file, or only the part
      under HEADING (up to the next heading of the same or a higher level).
"""
import re
import subprocess
import sys

# CLI11's own sections; everything else at the left margin ending in ':'
# is a section of the footer the tool adds (Files, Exit status, ...).
OPTION_SECTIONS = ("Options", "Positionals", "Subcommands")
DATE = "2026"


def escape(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    # A line starting with . or ' is a request to groff.
    return re.sub(r"^([.'])", r"\\&\1", text, flags=re.M)


def header(name, section, title):
    return [f'.TH {name.upper()} {section} "{DATE}" "ethcfg" "{title}"']


def help_text(ethcfg, *args):
    run = subprocess.run([ethcfg, *args, "--help"], capture_output=True, text=True, timeout=30, check=False)
    if run.returncode != 0:
        sys.exit(f"manpage: {ethcfg} {' '.join(args)} --help exited {run.returncode}: {run.stderr.strip()}")
    return run.stdout


def parse_help(text):
    """CLI11's help: description, usage, option sections, then the footer's
    sections. Returns (description, usage, [(section, [(names, text)])],
    [(heading, lines)])."""
    lines = text.splitlines()
    description, usage = [], ""
    i = 0
    while i < len(lines) and not lines[i].startswith("Usage:"):
        if lines[i].strip():
            description.append(lines[i].strip())
        i += 1
    if i < len(lines):
        usage = lines[i][len("Usage:"):].strip()
        i += 1
    options, footer = [], []
    current = None
    while i < len(lines):
        line = lines[i]
        i += 1
        heading = re.match(r"^(\S.*?):\s*(.*)$", line)
        if heading and not line.startswith(" "):
            name, rest = heading.group(1), heading.group(2)
            if name in OPTION_SECTIONS:
                current = ("options", name, [])
                options.append((name, current[2]))
            else:
                current = ("footer", name, [rest] if rest else [])
                footer.append((name, current[2]))
            continue
        if current is None:
            continue
        if current[0] == "footer":
            current[2].append(line)
            continue
        if not line.strip():
            continue
        # An option: two spaces, its names, then its text from column 30
        # or on the following lines.
        m = re.match(r"^  (\S.*?)(?:\s{2,}(\S.*))?$", line)
        if m and len(line) - len(line.lstrip()) == 2:
            current[2].append([m.group(1).strip(), [m.group(2)] if m.group(2) else []])
        elif current[2]:
            current[2][-1][1].append(line.strip())
    for _, body in footer:
        while body and not body[-1].strip():
            body.pop()
        while body and not body[0].strip():
            body.pop(0)
    return " ".join(description), usage, options, footer


def option_lines(entries):
    out = []
    for names, text in entries:
        out += [".TP", "\\fB" + escape(names) + "\\fR", escape(" ".join(text))]
    return out


def preformatted(body):
    out = [".RS 4", ".nf"]
    # The footer is laid out for a terminal; keep it, without its indent.
    indent = min((len(l) - len(l.lstrip()) for l in body if l.strip()), default=0)
    out += [escape(l[indent:]) if l.strip() else "" for l in body]
    return out + [".fi", ".RE"]


def tool_page(ethcfg, out_path):
    description, usage, options, footer = parse_help(help_text(ethcfg))
    subcommands = [names.split()[0] for section, entries in options if section == "Subcommands"
                   for names, _ in entries]
    if not subcommands:
        sys.exit("manpage: ethcfg --help lists no subcommands")
    page = header("ethcfg", 8, "System Administration")
    page += [".SH NAME", "ethcfg \\- " + escape(description[0].lower() + description[1:].rstrip("."))]
    page += [".SH SYNOPSIS", ".nf", "\\fBethcfg\\fR " + escape(usage.split(" ", 1)[1])]
    sub_helps = {}
    for sub in subcommands:
        sub_helps[sub] = parse_help(help_text(ethcfg, sub))
        page.append("\\fBethcfg " + sub + "\\fR " + escape(sub_helps[sub][1].split(" ", 2)[2]))
    page += [".fi", ".SH DESCRIPTION", escape(description)]
    page += [".SH OPTIONS"] + option_lines([e for s, entries in options if s == "Options" for e in entries])
    page.append(".SH SUBCOMMANDS")
    for sub in subcommands:
        sub_description, sub_usage, sub_options, sub_footer = sub_helps[sub]
        page += [f'.SS "ethcfg {sub}"', escape(sub_description), ".PP", "Usage: \\fB" + escape(sub_usage) + "\\fR"]
        for section, entries in sub_options:
            page += [".PP", "\\fI" + section + ":\\fR", ".RS 4"] + option_lines(entries) + [".RE"]
        for heading, body in sub_footer:
            page += [".PP", "\\fI" + escape(heading) + ":\\fR"] + preformatted(body)
    for heading, body in footer:
        title = "EXIT STATUS" if heading.lower().startswith("exit status") else heading.upper()
        page += [".SH " + escape(title)]
        if "(" in heading:
            page.append(escape(heading[heading.index("(") + 1:heading.rindex(")")]) + ".")
        page += preformatted(body)
    page += [".SH FILES", ".TP", "\\fI/etc/ethcfg/HOST.json\\fR",
             "The host's ports and how it runs them (\\fBethcfg\\-host\\fR(5)).", ".TP",
             "\\fI/etc/ethcfg/config.json\\fR",
             "The configuration ethcfg.service applies (\\fBethcfg\\-config\\fR(5)).", ".TP",
             "\\fIethcfg\\-lock.service\\fR, \\fIethcfg.service\\fR",
             "Lock the 802.1X ports at boot; apply at start and reload, \\fBdown\\fR at stop.",
             ".SH SEE ALSO",
             "\\fBethcfg\\-host\\fR(5), \\fBethcfg\\-config\\fR(5), \\fBsystemctl\\fR(1), \\fBhostapd\\fR(8), "
             "\\fBwpa_supplicant\\fR(8), \\fBlldpd\\fR(8), \\fBdnsmasq\\fR(8), \\fBnft\\fR(8)"]
    write(out_path, page)


def inline(text):
    text = re.sub(r"\[([^\]]+)\]\([^)]+\)", r"\1", text)
    parts = re.split(r"(`[^`]*`)", text)
    out = []
    for part in parts:
        if part.startswith("`") and part.endswith("`") and len(part) > 1:
            out.append("\\fB" + escape(part[1:-1]) + "\\fR")
        else:
            part = escape(part)
            part = re.sub(r"\*\*([^*]+)\*\*", r"\\fB\1\\fR", part)
            part = re.sub(r"(?<![\w*])\*([^*]+)\*(?![\w*])", r"\\fI\1\\fR", part)
            out.append(part)
    return "".join(out)


def table_rows(lines):
    rows = []
    for line in lines:
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if all(re.fullmatch(r":?-+:?", c) for c in cells):
            continue
        rows.append(cells)
    return rows


def markdown_page(src, name, section, summary, out_path, heading=None):
    lines = open(src, encoding="utf-8").read().splitlines()
    title = None
    if heading:
        start = next((i for i, l in enumerate(lines) if l.lstrip("#").strip() == heading and l.startswith("#")),
                     None)
        if start is None:
            sys.exit(f"manpage: {src} has no heading {heading!r}")
        level = len(lines[start]) - len(lines[start].lstrip("#"))
        end = next((i for i in range(start + 1, len(lines))
                    if re.match(r"^#{1,%d} " % level, lines[i])), len(lines))
        title, lines = heading, lines[start + 1:end]
    elif lines and lines[0].startswith("# "):
        title, lines = lines[0][2:].strip(), lines[1:]
    page = header(name, section, "File Formats")
    page += [".SH NAME", escape(name) + " \\- " + escape(summary)]
    page.append('.SH "' + inline(title or name).upper() + '"')
    i = 0
    paragraph = []

    def flush():
        if paragraph:
            page.extend([".PP", inline(" ".join(paragraph))])
            paragraph.clear()

    while i < len(lines):
        line = lines[i]
        if line.startswith("```"):
            flush()
            i += 1
            page += [".PP", ".RS 4", ".nf"]
            while i < len(lines) and not lines[i].startswith("```"):
                page.append(escape(lines[i]) if lines[i].strip() else "")
                i += 1
            page += [".fi", ".RE"]
        elif line.startswith("#"):
            flush()
            text = line.lstrip("#").strip()
            page.append('.SH "' + inline(text).upper() + '"' if line.startswith("## ") else '.SS "' + inline(text) + '"')
        elif line.startswith("|"):
            flush()
            block = []
            while i < len(lines) and lines[i].startswith("|"):
                block.append(lines[i])
                i += 1
            rows = table_rows(block)
            head, body = rows[0], rows[1:]
            for row in body:
                page += [".TP", inline(row[0])]
                rest = [f"{head[c]}: {inline(row[c])}" if c > 1 or len(row) > 2 and head[c] else inline(row[c])
                        for c in range(1, len(row)) if row[c]]
                page.append(" \\(em ".join(rest) if len(rest) > 1 else (rest[0] if rest else ""))
            continue
        elif re.match(r"^\s*[-*] ", line):
            flush()
            item = [re.sub(r"^\s*[-*] ", "", line)]
            i += 1
            while i < len(lines) and lines[i].startswith("  ") and not re.match(r"^\s*[-*] ", lines[i]):
                item.append(lines[i].strip())
                i += 1
            page += [".IP \\(bu 2", inline(" ".join(item))]
            continue
        elif not line.strip():
            flush()
        elif line.startswith("    "):
            flush()
            page += [".PP", ".RS 4", ".nf"]
            while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
                if not lines[i].strip() and (i + 1 >= len(lines) or not lines[i + 1].startswith("    ")):
                    break
                page.append(escape(lines[i][4:]))
                i += 1
            page += [".fi", ".RE"]
            continue
        else:
            paragraph.append(line.strip())
        i += 1
    flush()
    page += [".SH SEE ALSO", "\\fBethcfg\\fR(8), \\fBethcfg\\-host\\fR(5), \\fBethcfg\\-config\\fR(5)"]
    write(out_path, page)


def write(path, page):
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(page) + "\n")


def main(argv):
    if len(argv) == 3 and argv[0] == "tool":
        tool_page(argv[1], argv[2])
    elif len(argv) in (6, 7) and argv[0] == "markdown":
        markdown_page(*argv[1:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
