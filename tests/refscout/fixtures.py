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
    ("line_breaks_not_converted", ["https://a.example/?ref=a%0D%0Ab%0Dc"], "a\r\nb\rc"),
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
    ("nul_in_value", ["https://a.example/?ref=a%00b"], b"a\x00b"),
    ("nul_in_name_is_not_ref", ["https://a.example/?ref%00=x&ref=y"], b"y"),
    ("invalid_utf8_value", ["https://a.example/?ref=%FF%FE"], b"\xff\xfe"),
]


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
    with open(os.path.join(directory, "cases.json"), "w") as f:
        json.dump(manifest, f, indent=1)


if __name__ == "__main__":
    main(sys.argv[1])
