"""Reading dump files back for the end-to-end tests.

Two independent readers:

* `lldb_read(path, reads=...)`: LLDB (Debian's python3-lldb-15) opens the
  minidump and reports its threads, modules and memory regions, and reads
  captured memory through the Python API (the command line's `memory read`
  silently shows module file bytes for memory that is not in the dump). LLDB
  runs in a child /usr/bin/python3, so a crash of it cannot take pytest down.
* `Minidump(path)`: a small parser of the file format itself (header
  'MDMP', stream directory) giving the streams by type, with strict decoders
  for the streams this program adds (comment, process tree) and for the
  exception, thread and module lists.

Run as a script for a quick look at a dump:
    /usr/bin/python3 tests/e2e/dumpcheck.py <file.dmp>
"""

import json
import os
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

MDMP_SIGNATURE = 0x504D444D  # 'MDMP'

STREAM_THREAD_LIST = 3
STREAM_MODULE_LIST = 4
STREAM_MEMORY_LIST = 5
STREAM_EXCEPTION = 6
STREAM_SYSTEM_INFO = 7
STREAM_MEMORY64_LIST = 9
STREAM_COMMENT_A = 10
STREAM_COMMENT_W = 11
STREAM_PROCESS_TREE = 0x504C5354  # bytes T, S, L, P in the file


# --------------------------------------------------------------------------
# The format parser

class DumpFormatError(ValueError):
    pass


class Minidump:
    """The streams of a minidump file, by type (a type may occur more than
    once: `streams[type]` is a list of byte strings)."""

    def __init__(self, path):
        self.path = Path(path)
        self.data = self.path.read_bytes()
        if len(self.data) < 32:
            raise DumpFormatError(f"{path}: {len(self.data)} bytes, too short for a header")
        (signature, version, count, directory_rva, _checksum, _stamp, _flags) = struct.unpack_from(
            "<IIIIIIQ", self.data, 0)
        if signature != MDMP_SIGNATURE:
            raise DumpFormatError(f"{path}: signature 0x{signature:08X} is not MDMP")
        self.version = version
        self.streams = {}
        self.directory = []
        for i in range(count):
            at = directory_rva + 12 * i
            if at + 12 > len(self.data):
                raise DumpFormatError(f"{path}: stream directory entry {i} past the end")
            stream_type, size, rva = struct.unpack_from("<III", self.data, at)
            if stream_type == 0:  # unused entry
                continue
            if rva + size > len(self.data):
                raise DumpFormatError(f"{path}: stream 0x{stream_type:X} ({size} bytes at {rva}) past the end")
            self.directory.append((stream_type, size, rva))
            self.streams.setdefault(stream_type, []).append(self.data[rva:rva + size])

    def stream(self, stream_type):
        """The one stream of that type, or None; two of a kind is an error."""
        found = self.streams.get(stream_type, [])
        if len(found) > 1:
            raise DumpFormatError(f"{self.path}: {len(found)} streams of type 0x{stream_type:X}")
        return found[0] if found else None

    def _string_at(self, rva):
        (length,) = struct.unpack_from("<I", self.data, rva)
        return self.data[rva + 4:rva + 4 + length].decode("utf-16-le")

    # -- the streams this program writes itself

    def comment(self):
        """The wide comment stream's text (without its terminator), or None."""
        raw = self.stream(STREAM_COMMENT_W)
        return None if raw is None else decode_comment(raw)

    def process_tree(self):
        """The process-tree stream as a list of (pid, parent pid, name), or None."""
        raw = self.stream(STREAM_PROCESS_TREE)
        return None if raw is None else decode_process_tree(raw)

    # -- platform streams

    def processor_architecture(self):
        """ProcessorArchitecture of the system-info stream (0 x86, 9 x64),
        or None: the bitness of the debug-help library that wrote the dump."""
        raw = self.stream(STREAM_SYSTEM_INFO)
        if raw is None:
            return None
        if len(raw) < 56:
            raise DumpFormatError(f"system-info stream of {len(raw)} bytes")
        return struct.unpack_from("<H", raw, 0)[0]

    def exception(self):
        """(thread id, exception code, exception address) of the exception
        stream, or None."""
        raw = self.stream(STREAM_EXCEPTION)
        if raw is None:
            return None
        if len(raw) < 168:
            raise DumpFormatError(f"exception stream of {len(raw)} bytes")
        thread_id, _align, code, _flags, _record, address = struct.unpack_from("<IIIIQQ", raw, 0)
        return thread_id, code, address

    def threads(self):
        """List of (thread id, suspend count) of the thread list."""
        raw = self.stream(STREAM_THREAD_LIST)
        if raw is None:
            return []
        (count,) = struct.unpack_from("<I", raw, 0)
        if 4 + 48 * count > len(raw):
            raise DumpFormatError(f"thread list of {count} threads in {len(raw)} bytes")
        result = []
        for i in range(count):
            thread_id, suspend = struct.unpack_from("<II", raw, 4 + 48 * i)
            result.append((thread_id, suspend))
        return result

    def modules(self):
        """List of (base, size, full path) of the module list."""
        raw = self.stream(STREAM_MODULE_LIST)
        if raw is None:
            return []
        (count,) = struct.unpack_from("<I", raw, 0)
        if 4 + 108 * count > len(raw):
            raise DumpFormatError(f"module list of {count} modules in {len(raw)} bytes")
        result = []
        for i in range(count):
            base, size, _checksum, _stamp, name_rva = struct.unpack_from("<QIIII", raw, 4 + 108 * i)
            result.append((base, size, self._string_at(name_rva)))
        return result

    def memory_ranges(self):
        """List of (start, size, file offset) of the captured memory."""
        ranges = []
        raw = self.stream(STREAM_MEMORY64_LIST)
        if raw is not None:
            count, base_rva = struct.unpack_from("<QQ", raw, 0)
            offset = base_rva
            for i in range(count):
                start, size = struct.unpack_from("<QQ", raw, 16 + 16 * i)
                ranges.append((start, size, offset))
                offset += size
        raw = self.stream(STREAM_MEMORY_LIST)
        if raw is not None:
            (count,) = struct.unpack_from("<I", raw, 0)
            for i in range(count):
                start, size, rva = struct.unpack_from("<QII", raw, 4 + 16 * i)
                ranges.append((start, size, rva))
        return ranges

    def read_memory(self, address, length):
        """Captured bytes at address, or None when they are not in the dump."""
        for start, size, offset in self.memory_ranges():
            if start <= address and address + length <= start + size:
                at = offset + (address - start)
                return self.data[at:at + length]
        return None


def decode_comment(raw: bytes) -> str:
    """The comment stream: UTF-16LE text followed by exactly one terminator."""
    if len(raw) < 2 or len(raw) % 2:
        raise DumpFormatError(f"comment stream of {len(raw)} bytes")
    if raw[-2:] != b"\0\0":
        raise DumpFormatError("comment stream without terminator")
    text = raw[:-2].decode("utf-16-le")
    if "\0" in text:
        raise DumpFormatError(f"comment stream with an inner terminator: {text!r}")
    return text


def decode_process_tree(raw: bytes):
    """The process-tree block, checked byte for byte: a 32-bit total size,
    then records of (16-bit record size, 32-bit pid, 32-bit parent pid,
    UTF-16 name, 16-bit zero) with record size = (name length + 6) x 2."""
    if len(raw) < 4:
        raise DumpFormatError(f"process tree of {len(raw)} bytes")
    (total,) = struct.unpack_from("<I", raw, 0)
    if total != len(raw):
        raise DumpFormatError(f"process tree says {total} bytes, stream holds {len(raw)}")
    records = []
    at = 4
    while at < total:
        if at + 12 > total:
            raise DumpFormatError(f"truncated process-tree record at offset {at}")
        (size,) = struct.unpack_from("<H", raw, at)
        if size < 12 or size % 2 or at + size > total:
            raise DumpFormatError(f"bad process-tree record size {size} at offset {at}")
        pid, parent = struct.unpack_from("<II", raw, at + 2)
        name_chars = size // 2 - 6
        name_bytes = raw[at + 10:at + 10 + 2 * name_chars]
        terminator = raw[at + 10 + 2 * name_chars:at + size]
        if terminator != b"\0\0":
            raise DumpFormatError(f"process-tree record at offset {at} has no terminator")
        name = name_bytes.decode("utf-16-le")
        if "\0" in name:
            raise DumpFormatError(f"process-tree name with an inner zero at offset {at}: {name!r}")
        records.append((pid, parent, name))
        at += size
    return records


# --------------------------------------------------------------------------
# LLDB

def _lldb_paths():
    """sys.path entries that make `import lldb` work: a folder of our own
    with the real liblldb linked under the name the package imports, and the
    package's own dist-packages folder."""
    listed = subprocess.run(["dpkg", "-L", "python3-lldb-15"], capture_output=True, text=True).stdout.split()
    candidates = [p for p in listed if p.endswith("dist-packages")]
    package_dir = next((p for p in candidates if (Path(p) / "lldb" / "__init__.py").exists()), None)
    if package_dir is None:
        raise RuntimeError("python3-lldb-15 is not installed (no dist-packages with lldb/__init__.py)")
    library = next((p for p in subprocess.run(["dpkg", "-L", "liblldb-15"], capture_output=True,
                                               text=True).stdout.split()
                    if Path(p).name == "liblldb-15.so.1"), None)
    if library is None or not Path(library).exists():
        raise RuntimeError("liblldb-15 is not installed (no liblldb-15.so.1)")
    own = Path(tempfile.gettempdir()) / f"corvane-lldb-{os.getuid()}"
    own.mkdir(exist_ok=True)
    link = own / "_lldb.cpython-311-x86_64-linux-gnu.so"
    if not link.exists():
        tmp = own / f".link-{os.getpid()}"
        tmp.unlink(missing_ok=True)
        tmp.symlink_to(library)
        os.replace(tmp, link)  # atomic: parallel test runs may race here
    return [str(own), package_dir]


def _lldb_child(dump, reads):
    """Runs inside the child interpreter: prints one JSON object."""
    sys.path[:0] = _lldb_paths()
    import lldb  # noqa: E402

    dbg = lldb.SBDebugger.Create()
    dbg.SetAsync(False)
    target = dbg.CreateTarget("")
    process = target.LoadCore(str(dump))
    result = {"valid": bool(process and process.IsValid())}
    if result["valid"]:
        result["threads"] = [process.GetThreadAtIndex(i).GetThreadID() for i in range(process.GetNumThreads())]
        result["modules"] = [target.GetModuleAtIndex(i).GetFileSpec().GetFilename() or ""
                             for i in range(target.GetNumModules())]
        regions = []
        region_list = process.GetMemoryRegions()
        info = lldb.SBMemoryRegionInfo()
        for i in range(region_list.GetSize()):
            if region_list.GetMemoryRegionAtIndex(i, info):
                regions.append([info.GetRegionBase(), info.GetRegionEnd()])
        result["regions"] = regions
        memory = {}
        for address, length in reads:
            error = lldb.SBError()
            data = process.ReadMemory(address, length, error)
            memory[str(address)] = data.hex() if error.Success() and data is not None else None
        result["memory"] = memory
    print(json.dumps(result))
    lldb.SBDebugger.Destroy(dbg)


class LldbView:
    def __init__(self, result):
        self.valid = result["valid"]
        self.threads = result.get("threads", [])
        self.modules = result.get("modules", [])
        self.regions = result.get("regions", [])
        self._memory = result.get("memory", {})

    def memory(self, address):
        """Bytes read at address (as asked for in lldb_read), or None when
        LLDB could not read them from the dump."""
        value = self._memory.get(str(address))
        return None if value is None else bytes.fromhex(value)

    def module_names_lower(self):
        return [m.lower() for m in self.modules]


def lldb_read(dump, reads=(), timeout=120) -> LldbView:
    """Opens the dump with LLDB in a child interpreter; `reads` is a list of
    (address, length) to read from the captured memory."""
    spec = ",".join(f"{a}:{n}" for a, n in reads)
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        done = subprocess.run(["/usr/bin/python3", __file__, "--lldb-json", str(dump), spec],
                              stdin=subprocess.DEVNULL, stdout=out, stderr=err, timeout=timeout)
        out.seek(0)
        err.seek(0)
        text = out.read().decode(errors="replace")
        if done.returncode != 0:
            raise RuntimeError(f"lldb reader failed ({done.returncode}): {err.read().decode(errors='replace')}")
    return LldbView(json.loads(text.strip().splitlines()[-1]))


def _main(argv):
    if len(argv) >= 2 and argv[0] == "--lldb-json":
        reads = []
        if len(argv) > 2 and argv[2]:
            for item in argv[2].split(","):
                address, length = item.split(":")
                reads.append((int(address), int(length)))
        _lldb_child(argv[1], reads)
        return 0
    if len(argv) == 1:
        dump = Minidump(argv[0])
        print(f"streams: {', '.join(f'0x{t:X}({s})' for t, s, _ in dump.directory)}")
        print(f"threads: {len(dump.threads())}  modules: {len(dump.modules())}")
        for _base, _size, name in dump.modules():
            print(f"  {name}")
        comment = dump.comment()
        if comment is not None:
            print(f"comment: {comment!r}")
        tree = dump.process_tree()
        if tree is not None:
            print(f"process tree: {len(tree)} processes")
            for pid, parent, name in tree:
                print(f"  {pid:6d} {parent:6d} {name}")
        exception = dump.exception()
        if exception is not None:
            print(f"exception: thread {exception[0]} code 0x{exception[1]:08X} at 0x{exception[2]:X}")
        return 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(_main(sys.argv[1:]))
