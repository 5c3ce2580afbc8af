#!/usr/bin/env python3
"""Writes the value of every JSON text that Python's json module accepts in a
folder of test files, one line per file: the file name, a tab, and the value
in the canonical form that the parser's tests build from the parsed objects:

  null true false      as they are
  n<%.17g>             a number (integers too, as the double they round to)
  s<hex>               a string, the hexadecimal of its UTF-8 bytes
  [a,b]                an array
  {k:v,...}            an object, its "key:value" texts sorted

Usage: json_suite_values.py FOLDER OUTPUT
"""
import json
import os
import sys


def canonical(value):
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, (int, float)):
        return "n%.17g" % float(value)
    if isinstance(value, str):
        return "s" + value.encode("utf-8", "surrogatepass").hex()
    if isinstance(value, list):
        return "[" + ",".join(canonical(item) for item in value) + "]"
    return "{" + ",".join(sorted(canonical(k) + ":" + canonical(v) for k, v in value.items())) + "}"


def main():
    folder, output = sys.argv[1], sys.argv[2]
    lines = []
    for name in sorted(os.listdir(folder)):
        if not name.startswith("y_"):
            continue
        with open(os.path.join(folder, name), "rb") as f:
            text = f.read().decode("utf-8")
        lines.append(name + "\t" + canonical(json.loads(text)) + "\n")
    with open(output, "w", encoding="ascii") as f:
        f.writelines(lines)


if __name__ == "__main__":
    main()
