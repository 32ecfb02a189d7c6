"""Builds a precompiled charsmap: a little-endian u32 giving the size in bytes
of a double-array trie (32-bit units: label in bits 0-7, has-leaf in bit 8,
offset from bit 10, scaled by 256 when bit 9 is set; a leaf unit holds its
value in bits 0-30 with bit 31 set), the trie, then the replacement strings,
each ending in a NUL byte. The trie maps a key's UTF-8 bytes to the offset of
its replacement."""

import struct


def build(mapping):
    blob = bytearray()
    values = {}
    for key, replacement in sorted(mapping.items()):
        values[key.encode()] = len(blob)
        blob += replacement.encode() + b"\0"

    # Trie nodes: children by byte, and the value when a key ends here.
    nodes = [{"children": {}, "value": None}]
    for key, value in values.items():
        n = 0
        for b in key:
            child = nodes[n]["children"].get(b)
            if child is None:
                child = len(nodes)
                nodes.append({"children": {}, "value": None})
                nodes[n]["children"][b] = child
            n = child
        nodes[n]["value"] = value

    units = {0: 0}
    used_bases = set()
    position = {0: 0}
    queue = [0]
    while queue:
        n = queue.pop(0)
        node = nodes[n]
        labels = sorted(node["children"])
        if node["value"] is not None:
            labels = [0] + labels
        if not labels:
            continue
        base = 1
        while base in used_bases or any((base ^ label) in units or (base ^ label) == 0 for label in labels):
            base += 1
        used_bases.add(base)
        pos = position[n]
        assert (pos ^ base) < (1 << 21)
        units[pos] = (units[pos] & 0x3FF) | ((pos ^ base) << 10)
        if node["value"] is not None:
            units[pos] |= 1 << 8
            units[base] = (1 << 31) | node["value"]
        for label in sorted(node["children"]):
            child = node["children"][label]
            position[child] = base ^ label
            units[base ^ label] = label
            queue.append(child)

    # Every position a walk can reach (a base with any byte) must exist; the
    # free ones hold a label no byte equals.
    size = max([max(units)] + [base | 0xFF for base in used_bases]) + 1
    trie = b"".join(struct.pack("<I", units.get(i, 1 << 31)) for i in range(size))
    return struct.pack("<I", len(trie)) + trie + bytes(blob)
