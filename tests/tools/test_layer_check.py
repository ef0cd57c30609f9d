"""tools/layer-check on small trees of its own: each case is a src/ folder
of a few files, the exit code the check must give, and a text its report
must hold (the offending include or the circle it found)."""

import subprocess
import sys
from pathlib import Path

import pytest

LAYER_CHECK = Path(__file__).resolve().parents[2] / "tools" / "layer-check"

CASES = [
    # (name, {file under src/: text}, exit code, text the output holds)
    ("own folder, below, diag and platform from anywhere",
     {"app/main.cpp": '#include "app/usage.h"\n#include "dump/writer.h"\n#include "diag/output.h"\n',
      "app/usage.h": "",
      "dump/writer.h": '#include "run/state.h"\n#include "platform/handles.h"\n',
      "run/state.h": '#include "diag/output.h"\n',
      "diag/output.h": '#include "platform/handles.h"\n',
      "platform/handles.h": "#include <windows.h>\n"},
     0, ""),
    ("a file and its header are one node",
     {"run/state.h": "", "run/state.cpp": '#include "run/state.h"\n#include "state.h"\n'},
     0, ""),
    ("an include of a folder above",
     {"dump/writer.cpp": '\n#include "monitors/cpu.h"\n', "monitors/cpu.h": ""},
     1, "src/dump/writer.cpp:2: includes monitors/cpu.h, a folder above dump/"),
    ("an include of a folder beside",
     {"debugger/events.cpp": '#include "aedebug/install.h"\n', "aedebug/install.h": ""},
     1, "src/debugger/events.cpp:1: includes aedebug/install.h, a folder beside debugger/"),
    ("diag and platform are one layer, but beside each other only in name",
     {"diag/output.cpp": '#include "platform/handles.h"\n', "platform/handles.h": "",
      "platform/lock.cpp": '#include "diag/output.h"\n', "diag/output.h": ""},
     0, ""),
    ("an include relative to the including file's folder",
     {"run/state.cpp": '#include "../app/usage.h"\n', "app/usage.h": ""},
     1, "src/run/state.cpp:1: includes ../app/usage.h, a folder above run/"),
    ("a circle across folders",
     {"diag/output.h": '#include "platform/lock.h"\n', "platform/lock.h": '#include "diag/output.h"\n'},
     1, "a circle of files across diag/, platform/: diag/output platform/lock"),
    ("a circle inside one folder, through a header and another file's source",
     {"run/a.h": "", "run/a.cpp": '#include "run/b.h"\n', "run/b.h": "",
      "run/b.cpp": '#include "run/c.h"\n', "run/c.h": '#include "run/a.h"\n'},
     1, "a circle of files inside run/: run/a run/b run/c\n"
        "    one way round: run/a -> run/b -> run/c -> run/a"),
    ("the includes that close a circle are named",
     {"diag/output.cpp": '#include "diag/run_log.h"\n', "diag/output.h": "",
      "diag/run_log.cpp": '// the log\n#include "diag/output.h"\n', "diag/run_log.h": ""},
     1, "    src/diag/run_log.cpp:2: diag/run_log -> diag/output"),
    ("a circle inside dump/, as in any other folder",
     {"dump/writer.cpp": '#include "dump/request.h"\n', "dump/request.cpp": '#include "dump/writer.h"\n',
      "dump/writer.h": "", "dump/request.h": ""},
     1, "a circle of files inside dump/: dump/request dump/writer"),
    ("an unknown folder",
     {"extra/thing.cpp": '#include "diag/output.h"\n', "diag/output.h": ""},
     1, "src/extra/: a folder that has no place in the layer order"),
    ("an include of a file outside the tree is no include of a folder",
     {"dump/writer.cpp": '#include "easylogging++.h"\n#include "app/missing.h"\n'},
     0, ""),
]


@pytest.mark.parametrize("files,code,text", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_layer_check_on_a_fixture_tree(tmp_path, files, code, text):
    for name, content in files.items():
        path = tmp_path / "src" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(content)
    done = subprocess.run([sys.executable, str(LAYER_CHECK), str(tmp_path)], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == code, done.stdout + done.stderr
    assert text in done.stdout
    if code == 0:
        assert "problem" not in done.stdout


def test_a_tree_without_src_is_refused(tmp_path):
    done = subprocess.run([sys.executable, str(LAYER_CHECK), str(tmp_path)], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 2
    assert "no src/ folder" in done.stderr
