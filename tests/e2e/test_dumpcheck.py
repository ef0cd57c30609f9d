"""The dump readers' own checks: the strict decoders of the streams this
program writes must accept exactly the documented layouts."""

import struct

import pytest

from dumpcheck import DumpFormatError, decode_comment, decode_process_tree


def record(pid, parent, name):
    body = struct.pack("<II", pid, parent) + name.encode("utf-16-le") + b"\0\0"
    return struct.pack("<H", (len(name) + 6) * 2) + body


def block(*records):
    payload = b"".join(records)
    return struct.pack("<I", 4 + len(payload)) + payload


def test_process_tree_of_three_processes_is_68_bytes():
    raw = block(record(4, 0, "System"), record(300, 4, "smss.exe"), record(0, 0, ""))
    assert len(raw) == 68
    assert decode_process_tree(raw) == [(4, 0, "System"), (300, 4, "smss.exe"), (0, 0, "")]


@pytest.mark.parametrize("raw", [
    b"\x05\x00\x00",                                              # shorter than the size field
    struct.pack("<I", 99) + record(4, 0, "System"),                # total disagrees with the stream
    block(record(4, 0, "System"))[:-1] + b"\x01",                 # terminator not zero
    block(struct.pack("<H", 11) + b"\0" * 9),                      # odd record size
    block(record(4, 0, "System") + b"\0\0"),                       # trailing bytes that make no record
])
def test_process_tree_rejects_malformed_blocks(raw):
    with pytest.raises(DumpFormatError):
        decode_process_tree(raw)


def test_comment_needs_exactly_one_terminator():
    assert decode_comment("\n*** a\n*** Manual dump".encode("utf-16-le") + b"\0\0") == "\n*** a\n*** Manual dump"
    for raw in ("abc".encode("utf-16-le"), "a\0b".encode("utf-16-le") + b"\0\0", b"a\0\0"):
        with pytest.raises(DumpFormatError):
            decode_comment(raw)
