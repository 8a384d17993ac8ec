#!/usr/bin/env python3
"""ethcfg(8) against the tool it documents: fails when a subcommand or an
option of `ethcfg ... --help` is missing from the page, when the page
names a subcommand the tool does not have, or when a subcommand's help
gives no exit statuses (the page takes them from there).

  manpage_test.py ETHCFG PAGE.8
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import manpage  # noqa: E402


def page_sections(page_text):
    """The page's subcommand sections: name -> their text, groff escapes undone."""
    sections = {}
    current = None
    for line in page_text.splitlines():
        m = re.match(r'^\.SS "ethcfg (\S+)"', line)
        if m:
            current = m.group(1)
            sections[current] = []
        elif line.startswith(".SH "):
            current = None
        elif current:
            sections[current].append(line.replace("\\-", "-").replace("\\e", "\\"))
    return {k: "\n".join(v) for k, v in sections.items()}


def main(ethcfg, page_path):
    problems = []
    _, _, options, _ = manpage.parse_help(manpage.help_text(ethcfg))
    subcommands = [names.split()[0] for section, entries in options if section == "Subcommands"
                   for names, _ in entries]
    sections = page_sections(open(page_path, encoding="utf-8").read())
    if not subcommands:
        problems.append("ethcfg --help lists no subcommands")
    for sub in subcommands:
        if sub not in sections:
            problems.append(f"subcommand {sub}: no section in the page")
            continue
        _, _, sub_options, footer = manpage.parse_help(manpage.help_text(ethcfg, sub))
        for _, entries in sub_options:
            for names, _ in entries:
                for name in re.findall(r"--?[A-Za-z][\w-]*", names.split(" ")[0]) or [names.split()[0]]:
                    if name not in sections[sub]:
                        problems.append(f"ethcfg {sub}: option {name} is not in the page")
        exit_blocks = [body for heading, body in footer if heading.lower().startswith("exit status")]
        if not exit_blocks:
            problems.append(f"ethcfg {sub} --help gives no exit statuses")
        for body in exit_blocks:
            for code in re.findall(r"^\s*(\d+)\s", "\n".join(body), flags=re.M):
                if not re.search(rf"^\s*{code}\s", sections[sub], flags=re.M):
                    problems.append(f"ethcfg {sub}: exit status {code} is not in the page")
    for extra in sorted(set(sections) - set(subcommands)):
        problems.append(f"the page has a section for {extra}, which ethcfg does not have")
    for p in problems:
        print(p)
    print(f"manpage: {len(subcommands)} subcommands checked, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
