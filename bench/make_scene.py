#!/usr/bin/env python3
"""make_scene.py FILE KILOBYTES: a scene text of exactly that size that never
holds the garment "Shirt": shallow filler objects, no '&'. The same filler
as the poll benchmark's shallow texts."""
import sys

size = int(sys.argv[2]) << 10
head = '<?xml version="1.0" encoding="UTF-8"?>\n<scene name="studio" version="9">\n'
tail = '<revision number="0"/>\n</scene>\n'
parts, length, number = [head], len(head), 0
while True:
    unit = ('<object name="part_%06d" kind="mesh" material="cotton_twill"><mesh vertices="4096" '
            'faces="8190"/><transform position="0 0 0" rotation="0 0 0"/></object>\n') % (number % 1000000)
    if length + len(unit) + len(tail) > size:
        break
    parts.append(unit)
    length += len(unit)
    number += 1
parts += [' ' * max(0, size - length - len(tail)), tail]
with open(sys.argv[1], 'w') as file:
    file.write(''.join(parts))
