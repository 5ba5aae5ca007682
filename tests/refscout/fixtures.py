#!/usr/bin/env python3
"""Where-from values for refscout's tests, made with Python's plistlib.

Each case is a where-from value and the line refscout must print for it: a text, or None for
"a new UUID". Property-list cases are written in both the binary form (what macOS stores) and
the XML form; raw cases are bytes that are no property list of the accepted shape.

Run as a program, it writes every case as a file into the given directory, with a manifest
(cases.json) that the C++ unit tests read.
"""
import json
import os
import plistlib
import sys

# (name, root object, expected): root is dumped with plistlib in both forms.
PLIST_CASES = [
    # Which item is chosen.
    ("second_url_carries_ref", ["https://a.example/file.dmg?x=1", "https://b.example/?ref=B"], "B"),
    ("earliest_url_wins", ["https://a.example/?ref=A", "https://b.example/?ref=B"], "A"),
    ("bare_ref_has_no_value", ["https://a.example/?ref", "https://b.example/?ref=B"], "B"),
    ("empty_value_wins", ["https://a.example/?ref=", "https://b.example/?ref=B"], ""),
    ("earliest_item_in_url_wins", ["https://a.example/?ref=1&ref=2"], "1"),
    ("ref_after_other_items", ["https://a.example/?a=1&b&ref=3&c=4"], "3"),
    ("name_is_case_sensitive", ["https://a.example/?Ref=x&REF=y&reference=z&xref=w"], None),
    ("no_ref_anywhere", ["https://a.example/?a=1", "https://b.example/?b=2"], None),
    ("no_query", ["https://a.example/dl/file.zip", "https://a.example/"], None),
    ("empty_query", ["https://a.example/?"], None),
    # Decoding comes after splitting, and only percent escapes are decoded.
    ("percent_space", ["https://a.example/?ref=a%20b"], "a b"),
    ("percent_ampersand", ["https://a.example/?ref=a%26b"], "a&b"),
    ("percent_equals", ["https://a.example/?ref=a%3Db"], "a=b"),
    ("escaped_name", ["https://a.example/?%72ef=v"], "v"),
    ("escaped_name_upper_hex", ["https://a.example/?%72%65%66=v"], "v"),
    ("escaped_equals_stays_in_name", ["https://a.example/?ref%3Dx=1&ref%3D2"], None),
    ("escaped_ampersand_stays_in_value", ["https://a.example/?x=1%26ref%3D2"], None),
    ("plus_kept", ["https://a.example/?ref=a+b"], "a+b"),
    ("second_equals_kept", ["https://a.example/?ref=a=b"], "a=b"),
    ("semicolon_is_no_separator", ["https://a.example/?x=1;ref=2"], None),
    ("utf8_value", ["https://a.example/?ref=%C3%A9t%C3%A9"], "été"),
    # A value holding a control character counts as no value: printed, it would break the line.
    ("line_feed_is_no_value", ["https://a.example/?ref=one%0Atwo"], None),
    ("carriage_return_is_no_value", ["https://a.example/?ref=a%0D", "https://b.example/?ref=B"], "B"),
    ("nul_is_no_value", ["https://a.example/?ref=a%00b&ref=c"], "c"),
    ("tab_is_no_value", ["https://a.example/?ref=%09"], None),
    ("escape_is_no_value", ["https://a.example/?ref=%1B%5B2J", "?ref=E"], "E"),
    ("unit_separator_is_no_value", ["https://a.example/?ref=%1F"], None),
    ("delete_is_no_value", ["https://a.example/?ref=%7F&ref=D"], "D"),
    ("control_then_empty_value", ["https://a.example/?ref=%0A&ref="], ""),
    ("space_and_tilde_are_text", ["https://a.example/?ref=%20~%7E"], " ~~"),
    ("c1_next_line_is_text", ["https://a.example/?ref=%C2%85"], "\u0085"),
    # The query ends at the fragment, and a "?" inside the fragment starts nothing.
    ("ref_in_fragment_unseen", ["https://a.example/?x=1#ref=X"], None),
    ("question_mark_in_fragment", ["https://a.example/#top?ref=X"], None),
    ("value_stops_at_fragment", ["https://a.example/?ref=X#ref=Y"], "X"),
    # Strings that are no URI reference are skipped; relative references count.
    ("space_skipped", ["https://a.example/?ref=has space", "https://b.example/?ref=B"], "B"),
    ("bad_escape_skipped", ["https://a.example/?ref=%zz", "https://b.example/?ref=B"], "B"),
    ("bad_port_skipped", ["https://a.example:port/?ref=P", "https://b.example/?ref=B"], "B"),
    ("non_ascii_skipped", ["https://\u00e9.example/?ref=no", "https://b.example/?ref=B"], "B"),
    ("only_invalid_strings", ["not a url?ref=1", "https://[::1/?ref=2"], None),
    ("relative_query_only", ["?ref=R"], "R"),
    ("relative_path", ["downloads/file.zip?ref=R"], "R"),
    ("other_scheme", ["mailto:someone@example.com?ref=M"], "M"),
    ("ipv6_host", ["http://[2001:db8::1]:8080/f?ref=6"], "6"),
    ("empty_string_then_ref", ["", "https://b.example/?ref=B"], "B"),
    # The binary form stores a repeated string once and refers to it twice.
    ("repeated_string_stored_once", ["https://a.example/f", "https://a.example/f", "https://b.example/?ref=B"], "B"),
    ("long_list", ["https://a.example/%d?n=%d" % (i, i) for i in range(40)] + ["https://z.example/?ref=last"], "last"),
    # The root must be an array of strings, nothing else.
    ("empty_array", [], None),
    ("number_beside_url", [1, "https://a.example/?ref=A"], None),
    ("url_beside_number", ["https://a.example/?ref=A", 1], None),
    ("data_element", [b"https://a.example/?ref=A"], None),
    ("nested_array", [["https://a.example/?ref=A"]], None),
    ("dict_element", [{"url": "https://a.example/?ref=A"}], None),
    ("bool_element", ["https://a.example/?ref=A", True], None),
    ("single_string", "https://a.example/?ref=A", None),
    ("dict_root", {"url": "https://a.example/?ref=A"}, None),
    ("number_root", 7, None),
]

# (name, bytes, expected)
RAW_CASES = [
    ("empty_bytes", b"", None),
    ("plain_text", b"https://a.example/?ref=A", None),
    ("binary_magic_only", b"bplist00", None),
    ("truncated_binary", plistlib.dumps(["https://a.example/?ref=A"], fmt=plistlib.FMT_BINARY)[:20], None),
    ("truncated_xml", plistlib.dumps(["https://a.example/?ref=A"])[:-30], None),
]

# Decoded text may hold bytes that are not UTF-8, or NUL: those cases are written raw.
BYTE_CASES = [
    ("nul_in_value", ["https://a.example/?ref=a%00b", "?ref=%FF"], b"\xff"),
    ("nul_in_name_is_not_ref", ["https://a.example/?ref%00=x&ref=y"], b"y"),
    ("invalid_utf8_value", ["https://a.example/?ref=%FF%FE"], b"\xff\xfe"),
]


# Binary property lists built object by object, for shapes that plistlib never writes.
def _marker(kind, count):
    if count < 15:
        return bytes([kind << 4 | count])
    width = next(n for n in range(4) if count < 1 << (8 << n))
    return bytes([kind << 4 | 0xF, 0x10 | width]) + count.to_bytes(1 << width, "big")


def b_array(refs, ref_width=1):
    return _marker(0xA, len(refs)) + b"".join(r.to_bytes(ref_width, "big") for r in refs)


def b_ascii(text):
    return _marker(0x5, len(text)) + text.encode("ascii")


def b_utf16(units):
    """units: a str, or a list of UTF-16 code units (to write lone surrogates)."""
    if isinstance(units, str):
        data = units.encode("utf-16-be")
    else:
        data = b"".join(u.to_bytes(2, "big") for u in units)
    return _marker(0x6, len(data) // 2) + data


def bplist(objects, top=0, ref_width=1, offset_width=None, object_count=None, table_offset=None, offsets=None):
    """A binary property list of already encoded objects, with a trailer and an offset table
    that may lie."""
    out = bytearray(b"bplist00")
    starts = []
    for obj in objects:
        starts.append(len(out))
        out += obj
    offsets = starts if offsets is None else offsets
    table = len(out)
    width = offset_width or max(1, (table.bit_length() + 7) // 8)
    for off in offsets:
        out += off.to_bytes(width, "big")
    out += bytes(6) + bytes([width, ref_width])
    out += (len(offsets) if object_count is None else object_count).to_bytes(8, "big")
    out += top.to_bytes(8, "big") + (table if table_offset is None else table_offset).to_bytes(8, "big")
    return bytes(out)


def fanout_binary(width, levels):
    """An array of `width` references to an array of `width` references ... to a string:
    width ** levels strings once expanded, from levels * width bytes."""
    objects = [b_array([i + 1] * width) for i in range(levels)] + [b_ascii("https://a.example/?ref=deep")]
    return bplist(objects)


def fanout_xml(width, levels):
    """The same idea in XML: entities that each expand to `width` copies of the next one."""
    decl = ['<!ENTITY e%d "%s">' % (i, "&e%d;" % (i + 1) * width) for i in range(levels)]
    decl.append('<!ENTITY e%d "https://a.example/?ref=deep">' % levels)
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE plist [\n%s\n]>\n'
            '<plist version="1.0"><array><string>&e0;</string></array></plist>\n' % "\n".join(decl)).encode()


def overlapping_strings():
    run = bytes([0x5F, 0x11, 0x3F, 0x3F]) * 7000  # each a 2-byte count of 0x3F3F, read over the run
    starts = [8 + 4 * i for i in range((len(run) - 4 - 0x3F3F) // 4)]
    data = bplist([run, b_array(list(range(1, len(starts) + 1)), 2)], top=len(starts) + 1, ref_width=2,
                  offsets=[8] + starts + [8 + len(run)])
    return data


def _xml(body):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n%s\n</plist>\n' % body).encode()


LIMIT = 64 * 1024  # the largest extended attribute value Linux keeps


def hostile_cases():
    """(name, bytes, expected) for values built to cost a decoder time or memory, each at most
    LIMIT bytes. All must give their answer at once."""
    good = [b_array([1]), b_ascii("https://a.example/?ref=A")]
    valid = bplist(good)
    table = len(b"bplist00") + sum(map(len, good))
    long_url = "https://a.example/?" + "x=1&" * 900 + "ref=long"
    cases = [
        # Reference fan-out: billions of nodes once expanded.
        ("fanout_binary_small", fanout_binary(900, 4), None),
        ("fanout_binary_64k", fanout_binary(1000, 64), None),
        ("fanout_binary_wide", bplist([b_array([1] * 30000, 2), b_array([2] * 1000, 2), b_ascii("x")], ref_width=2), None),
        # Many references to one long string: listed and searched once.
        ("fanout_one_string", bplist([b_array([1] * 28000, 2), b_ascii(long_url)], ref_width=2), b"long"),
        ("fanout_xml_small", fanout_xml(10, 9), None),
        ("fanout_xml_wide", fanout_xml(900, 4), None),
        # Depth.
        ("deep_binary", bplist([b_array([i + 1], 2) for i in range(9000)] + [b_ascii("?ref=D")], ref_width=2), None),
        ("deep_xml", _xml("<array>" * 4000 + "<string>?ref=D</string>" + "</array>" * 4000), None),
        # Counts that claim more than the value holds.
        ("huge_array_count", bplist([bytes([0xAF, 0x13]) + (1 << 62).to_bytes(8, "big")]), None),
        ("negative_array_count", bplist([bytes([0xAF, 0x13]) + (2**64 - 1).to_bytes(8, "big")]), None),
        ("huge_string_count", bplist([b_array([1]), bytes([0x5F, 0x13]) + (1 << 62).to_bytes(8, "big")]), None),
        ("huge_utf16_count", bplist([b_array([1]), bytes([0x6F, 0x12]) + (1 << 31).to_bytes(4, "big")]), None),
        ("huge_object_count", bplist(good, object_count=1 << 62), None),
        # Many strings, many items, many escapes: the search itself.
        ("many_strings_binary", bplist([b_array(list(range(1, 4001)), 2)]
                                       + [b_ascii("?n=%d" % i) for i in range(3999)] + [b_ascii("?ref=last")],
                                       ref_width=2), b"last"),
        ("many_strings_xml", _xml("<array>" + "<string>?n=1</string>" * 3000 + "<string>?ref=last</string></array>"), b"last"),
        ("many_items", bplist([b_array([1]), b_ascii("?" + "ref&" * 16000 + "ref=x")]), b"x"),
        ("many_escapes", bplist([b_array([1]), b_ascii("?ref=" + "%0A" * 21000)]), None),
        ("many_char_refs", _xml("<array><string>?ref=" + "&#x41;" * 10000 + "</string></array>"), b"A" * 10000),
        ("many_comments", _xml("<array>" + "<!-- -->" * 8000 + "<string>?ref=C</string></array>"), b"C"),
        ("utf16_surrogates", bplist([b_array([1, 2]), b_utf16([0xD800] * 20000), b_ascii("?ref=S")]), b"S"),
        ("unclosed_comment", _xml("<array><!--" + "-" * 60000), None),
        ("unclosed_cdata", _xml("<array><string><![CDATA[" + "]" * 60000), None),
        # Offsets, references and widths that point outside the value.
        ("offset_past_table", bplist(good)[:table] + bytes([8, 200]) + bplist(good)[table + 2:], None),
        ("offset_into_header", bplist(good)[:table] + bytes([8, 3]) + bplist(good)[table + 2:], None),
        ("reference_past_objects", bplist([b_array([5]), b_ascii("?ref=A")]), None),
        ("reference_to_itself", bplist([b_array([0]), b_ascii("?ref=A")]), None),
        ("top_past_objects", bplist(good, top=2), None),
        ("table_past_end", bplist(good, table_offset=1 << 40), None),
        ("table_in_header", bplist(good, table_offset=4), None),
        ("zero_offset_width", bplist(good, offset_width=1)[:-26] + bytes([0, 1]) + valid[-24:], None),
        ("string_runs_into_table", bplist([b_array([1]), bytes([0x5F, 0x10, 60]) + b"?ref=A"]), None),
        ("count_runs_into_table", bplist([b_array([1]), bytes([0x5F, 0x13])]), None),
        ("truncated_trailer", valid[:-1], None),
        ("truncated_table", valid[:table + 1] + valid[-32:], None),
        ("non_ascii_in_ascii_string", bplist([b_array([1]), b_ascii("?ref=A")[:-1] + b"\xe9"]), None),
        ("other_version", b"bplist01" + valid[8:], None),
        # The accepted shapes, built by hand: a shared string and an eight-byte reference width.
        ("shared_string", bplist([b_array([1, 2, 1], 8), b_ascii("?x=1"), b_ascii("?ref=2")], ref_width=8), b"2"),
        # Objects that share bytes: every fourth byte starts a 16,191-byte string over the same run,
        # megabytes once decoded; two strings that overlap by a few bytes, beside padding; and two
        # objects of one offset, which are one object.
        ("strings_sharing_bytes", overlapping_strings(), None),
        ("strings_overlapping", bplist([b_array([1, 2]), b"\x5A?x=1&\x56?ref=2", _marker(0x4, 40) + bytes(40)],
                                       offsets=[8, 11, 17, 24]), None),
        ("one_offset_two_objects", bplist([b_array([1, 2, 3]), b_ascii("?x=1"), b_ascii("?ref=3")],
                                          offsets=[8, 12, 12, 17]), b"3"),
        ("wide_offsets", bplist([b_array([1, 2]), b_utf16("https://\u00e9.example/?ref=no"), b_utf16("?ref=%C3%A9")],
                                offset_width=8), "\u00e9".encode()),
        # XML that only an entity or an element inside a string could make malformed.
        ("xml_custom_entity", _xml("<array><string>&e;</string></array>"), None),
        ("xml_external_entity", b'<!DOCTYPE plist [<!ENTITY e SYSTEM "file:///etc/passwd">]>'
                                b"<plist><array><string>&e;</string></array></plist>", None),
        ("xml_element_in_string", _xml("<array><string>?ref=<b>x</b></string></array>"), None),
        ("xml_cdata_and_entities", _xml("<array><string>?x=1&amp;ref=<![CDATA[a]]>&#98;&#x63;&apos;</string></array>"),
         b"abc'"),
        ("xml_bare_array", b"<array><string>?ref=bare</string><string/></array>", b"bare"),
        ("xml_text_beside_strings", _xml("<array>?ref=x<string>?ref=y</string></array>"), None),
        ("xml_trailing_element", _xml("<array/>") + b"<array/>", None),
        ("xml_nul_char_ref", _xml("<array><string>?ref=&#0;</string></array>"), None),
    ]
    for name, data, _ in cases:
        assert len(data) <= LIMIT, (name, len(data))
    return cases


def cases():
    """Every case as (name, form, bytes, expected bytes or None)."""
    out = []
    for name, root, expected in PLIST_CASES:
        exp = None if expected is None else expected.encode()
        out.append((name, "binary", plistlib.dumps(root, fmt=plistlib.FMT_BINARY), exp))
        out.append((name, "xml", plistlib.dumps(root, fmt=plistlib.FMT_XML), exp))
    for name, root, expected in BYTE_CASES:
        out.append((name, "binary", plistlib.dumps(root, fmt=plistlib.FMT_BINARY), expected))
        out.append((name, "xml", plistlib.dumps(root, fmt=plistlib.FMT_XML), expected))
    for name, data, expected in RAW_CASES:
        out.append((name, "raw", data, None if expected is None else expected.encode()))
    return out


def binary_plist(urls):
    return plistlib.dumps(urls, fmt=plistlib.FMT_BINARY)


def main(directory):
    os.makedirs(directory, exist_ok=True)
    manifest = []
    for name, form, data, expected in cases():
        file = "%s.%s" % (name, form)
        with open(os.path.join(directory, file), "wb") as f:
            f.write(data)
        manifest.append({"name": name, "form": form, "file": file,
                         "expected_hex": None if expected is None else expected.hex()})
    # The binary form keeps non-ASCII strings as UTF-16; the decoded list must be UTF-8.
    with open(os.path.join(directory, "utf16_strings.binary"), "wb") as f:
        f.write(binary_plist(["https://\u00e9.example/a", "https://b.example/?ref=1"]))
    # An unreferenced data object pads a valid value to the limit, then one byte past it.
    for size, file in ((LIMIT, "at_limit.binary"), (LIMIT + 1, "over_limit.binary")):
        data = next(d for d in (bplist([b_array([1]), b_ascii("?ref=x"), _marker(0x4, n) + bytes(n)])
                                for n in range(size - 100, size)) if len(d) == size)
        with open(os.path.join(directory, file), "wb") as f:
            f.write(data)
    for name, data, expected in hostile_cases():
        file = "%s.hostile" % name
        with open(os.path.join(directory, file), "wb") as f:
            f.write(data)
        manifest.append({"name": name, "form": "hostile", "file": file,
                         "expected_hex": None if expected is None else expected.hex()})
    with open(os.path.join(directory, "cases.json"), "w") as f:
        json.dump(manifest, f, indent=1)


if __name__ == "__main__":
    main(sys.argv[1])
