"""Registering corvane as the post-mortem (AeDebug) debugger and removing it,
checked against Wine's registry with `reg query`.

Wine's own AeDebug key holds Debugger = "winedbg --auto %ld %ld" and
Auto = "1". The tests run in a private copy of the Wine prefix: they change
the machine's AeDebug values, which other tests rely on."""

import re

import pytest

from conftest import BUILD, CORVANE, reg, text, to_windows_path

AEDEBUG = r"HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion\AeDebug"
BACKUP = AEDEBUG + r"\Corvane"
SHOWN_KEY = r"  HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion\AeDebug" + "\n"
WINE_DEBUGGER = "winedbg --auto %ld %ld"
INSTALLED = "Corvane is now set as the Just-in-time (AeDebug) debugger.\n\n"
UNINSTALLED = "Corvane is no longer the Just-in-time (AeDebug) debugger.\n\n"
VALUE_LINE = re.compile(r"^    (\S+)    (REG_\w+)    ?(.*)$")


@pytest.fixture
def penv(private_prefix):
    return {"WINEPREFIX": private_prefix}


def values(wine, penv, key, *view):
    """The values of `key` itself as {name: (type, data)}; None when the key
    does not exist. `view` may be "/reg:32" for the 32-bit registry view
    (the 64-bit reg.exe reads the native view by default)."""
    r = reg(penv["WINEPREFIX"], "query", key, *view, check=False)
    if r.returncode != 0:
        return None
    found = {}
    for line in text(r).splitlines():
        m = VALUE_LINE.match(line)
        # `reg add` of a key gives it an empty default value; not ours.
        if m and m.group(1) != "(Default)":
            found[m.group(1)] = (m.group(2), m.group(3))
    return found


def set_state(wine, penv, debugger=WINE_DEBUGGER, auto="1"):
    """The AeDebug key with the given values (None: absent) and no backup."""
    reg(penv["WINEPREFIX"], "add", AEDEBUG, "/f", check=False)
    for name, data in (("Debugger", debugger), ("Auto", auto)):
        if data is None:
            reg(penv["WINEPREFIX"], "delete", AEDEBUG, "/v", name, "/f", check=False)
        else:
            reg(penv["WINEPREFIX"], "add", AEDEBUG, "/v", name, "/t", "REG_SZ", "/d", data, "/f")
    reg(penv["WINEPREFIX"], "delete", BACKUP, "/f", check=False)
    assert values(wine, penv, BACKUP) is None


def command(options, folder):
    return f'"{to_windows_path(CORVANE)}" {options} -j "{to_windows_path(folder)}" %ld %ld %p'


@pytest.fixture
def folder(tmp_path):
    # A space in the name: the command must quote it.
    f = tmp_path / "crash dumps"
    f.mkdir()
    return f


def test_wine_starts_with_its_own_debugger(wine, penv):
    assert values(wine, penv, AEDEBUG) == {"Debugger": ("REG_SZ", WINE_DEBUGGER), "Auto": ("REG_SZ", "1")}
    assert values(wine, penv, BACKUP) is None


def test_install_twice_then_uninstall_restores_exactly(wine, penv, folder):
    set_state(wine, penv)

    r = wine.run("-i", to_windows_path(folder), "-ma", env=penv)
    assert r.returncode == 0, r
    first = command("-ma", folder)
    out = text(r)
    # The 64-bit image registers in the native view only, and says so.
    assert ("Set to:\n" + SHOWN_KEY + "    (REG_SZ) Auto     = 1\n"
            f"    (REG_SZ) Debugger = {first}\n\n"
            "Not changed (the debugger of 32-bit processes):\n"
            r"  HKLM\SOFTWARE\Wow6432Node\Microsoft\Windows NT\CurrentVersion\AeDebug" "\n"
            "    (REG_SZ) Auto     = 1\n"
            f"    (REG_SZ) Debugger = {WINE_DEBUGGER}\n\n" + INSTALLED) in out, out
    assert out.endswith(INSTALLED)
    assert values(wine, penv, AEDEBUG) == {"Debugger": ("REG_SZ", first), "Auto": ("REG_SZ", "1")}
    assert values(wine, penv, BACKUP) == {"Debugger": ("REG_SZ", WINE_DEBUGGER), "Auto": ("REG_SZ", "1")}

    # The second install sees its own path in Debugger and keeps the backup.
    r = wine.run("-i", to_windows_path(folder), "-mm", "-mc", "21", "-pt", env=penv)
    assert r.returncode == 0, r
    second = command("-mm -mc 21 -pt", folder)
    assert values(wine, penv, AEDEBUG)["Debugger"] == ("REG_SZ", second)
    assert values(wine, penv, BACKUP) == {"Debugger": ("REG_SZ", WINE_DEBUGGER), "Auto": ("REG_SZ", "1")}

    r = wine.run("-u", env=penv)
    assert r.returncode == 0, r
    out = text(r)
    assert ("Reset to:\n" + SHOWN_KEY + "    (REG_SZ) Auto     = 1\n"
            f"    (REG_SZ) Debugger = {WINE_DEBUGGER}\n\n" + UNINSTALLED) in out, out
    assert "backup key is missing" not in out
    assert values(wine, penv, AEDEBUG) == {"Debugger": ("REG_SZ", WINE_DEBUGGER), "Auto": ("REG_SZ", "1")}
    assert values(wine, penv, BACKUP) is None


def test_install_in_the_current_folder(wine, penv, folder):
    set_state(wine, penv)
    r = wine.run("-i", "-ma", "-k", cwd=folder, env=penv)
    assert r.returncode == 0, r
    assert values(wine, penv, AEDEBUG)["Debugger"] == ("REG_SZ", command("-ma -k", folder))
    assert wine.run("-u", env=penv).returncode == 0
    assert values(wine, penv, AEDEBUG) == {"Debugger": ("REG_SZ", WINE_DEBUGGER), "Auto": ("REG_SZ", "1")}


def test_install_without_values_then_uninstall_deletes_them(wine, penv, folder):
    set_state(wine, penv, debugger=None, auto=None)
    r = wine.run("-i", to_windows_path(folder), "-ma", env=penv)
    assert r.returncode == 0, r
    # The backup exists but holds nothing.
    assert values(wine, penv, BACKUP) == {}

    r = wine.run("-u", env=penv)
    assert r.returncode == 0, r
    assert ("Reset to:\n" + SHOWN_KEY + "    (REG_SZ) Auto     = <deleted>\n"
            "    (REG_SZ) Debugger = <deleted>\n\n" + UNINSTALLED) in text(r), r
    assert values(wine, penv, AEDEBUG) == {}
    assert values(wine, penv, BACKUP) is None
    set_state(wine, penv)


MISSING_BACKUP = ("Corvane's backup key is missing. Defaulting to value deletion.\n"
                  r"  HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion\AeDebug\Corvane" "\\\n\n")


def test_uninstall_without_backup_keeps_a_foreign_debugger(wine, penv):
    # Never installed here: Wine's own registration must survive -u.
    set_state(wine, penv)
    r = wine.run("-u", env=penv)
    assert r.returncode == 0, r
    out = text(r)
    # Nothing is deleted, and nothing says it would be.
    assert "Defaulting to value deletion" not in out, out
    assert ("Corvane's backup key is missing.\n"
            r"  HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion\AeDebug\Corvane" "\\\n\n"
            "The Debugger value is not Corvane's; both values are left as they are:\n" + SHOWN_KEY
            + "    (REG_SZ) Auto     = 1\n"
            f"    (REG_SZ) Debugger = {WINE_DEBUGGER}\n\n" + UNINSTALLED) in out, out
    assert "<deleted>" not in out
    assert values(wine, penv, AEDEBUG) == {"Debugger": ("REG_SZ", WINE_DEBUGGER), "Auto": ("REG_SZ", "1")}
    assert values(wine, penv, BACKUP) is None


def test_uninstall_without_backup_deletes_our_own_values(wine, penv, folder):
    # An install of ours whose backup is gone can still be undone.
    set_state(wine, penv, debugger=command("-ma", folder))
    r = wine.run("-u", env=penv)
    assert r.returncode == 0, r
    assert (MISSING_BACKUP + "Reset to:\n" + SHOWN_KEY + "    (REG_SZ) Auto     = <deleted>\n"
            "    (REG_SZ) Debugger = <deleted>\n\n" + UNINSTALLED) in text(r), r
    assert values(wine, penv, AEDEBUG) == {}
    set_state(wine, penv)


def test_uninstall_without_the_key_reports_the_error(wine, penv):
    reg(penv["WINEPREFIX"], "delete", AEDEBUG, "/f")
    try:
        r = wine.run("-u", env=penv)
        assert r.returncode == 255, r
        out = text(r)
        m = re.search(r"Error opening HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug\n"
                      r"(.+) \(0x00000002, 2\)\n", out)
        assert m and m.group(1).strip(), out
        assert "Reset to:" not in out and UNINSTALLED not in out
    finally:
        set_state(wine, penv)


# --------------------------------------------------------------------------
# Both registry views, both images. The 32-bit image registers itself in the
# native view and in the 32-bit one (Wow6432Node); the 64-bit image in the
# native view only, and its -u removes Corvane's registration from both.

CORVANE32 = BUILD / "x86" / "corvane.exe"
VIEWS = {"native": ("/reg:64", SHOWN_KEY),
         "32-bit": ("/reg:32", r"  HKLM\SOFTWARE\Wow6432Node\Microsoft\Windows NT\CurrentVersion\AeDebug" "\n")}
# Another debugger's values, of the types such a debugger may write.
FOREIGN = {"native": {"Debugger": ("REG_EXPAND_SZ", r"%SystemRoot%\other64.exe -p %ld -e %ld"),
                      "Auto": ("REG_DWORD", "0x1")},
           "32-bit": {"Debugger": ("REG_EXPAND_SZ", r"%SystemRoot%\other32.exe -p %ld -e %ld"),
                      "Auto": ("REG_DWORD", "0x0")}}
FOREIGN_SHOWN = {view: (f"    (REG_DWORD) Auto     = {int(v['Auto'][1], 16)}\n"
                        f"    (REG_EXPAND_SZ) Debugger = {v['Debugger'][1]}\n\n") for view, v in FOREIGN.items()}
WINE_STATE = {"Debugger": ("REG_SZ", WINE_DEBUGGER), "Auto": ("REG_SZ", "1")}


def set_view(wine, penv, view, state):
    flag = VIEWS[view][0]
    reg(penv["WINEPREFIX"], "add", AEDEBUG, "/f", flag, check=False)
    for name, (kind, data) in state.items():
        if kind == "REG_DWORD":
            data = str(int(data, 16))
        reg(penv["WINEPREFIX"], "add", AEDEBUG, "/v", name, "/t", kind, "/d", data, "/f", flag)
    reg(penv["WINEPREFIX"], "delete", BACKUP, "/f", flag, check=False)
    assert values(wine, penv, AEDEBUG, flag) == state
    assert values(wine, penv, BACKUP, flag) is None


IMAGES = {"64": CORVANE, "32": CORVANE32}


@pytest.mark.parametrize("installs, uninstaller", [
    (["32"], "64"),            # the views of the 32-bit -i and the 64-bit -u differ
    (["32", "64"], "64"),      # installed with both images
    (["64", "32"], "32"),
    (["64", "64"], "64"),      # installed twice
], ids=lambda v: "+".join(v) if isinstance(v, list) else v)
def test_foreign_values_survive_installs_with_either_image(wine, penv, folder, installs, uninstaller):
    for view, state in FOREIGN.items():
        set_view(wine, penv, view, state)
    try:
        for image in installs:
            r = wine.run("-i", to_windows_path(folder), "-ma", env=penv, exe=IMAGES[image])
            assert r.returncode == 0, r
            installed_views = ["native", "32-bit"] if image == "32" else ["native"]
            command = f'"{to_windows_path(IMAGES[image])}" -ma -j "{to_windows_path(folder)}" %ld %ld %p'
            for view in installed_views:
                flag, shown = VIEWS[view]
                assert ("Set to:\n" + shown + "    (REG_SZ) Auto     = 1\n"
                        f"    (REG_SZ) Debugger = {command}\n\n") in text(r), r
                assert values(wine, penv, AEDEBUG, flag) == {"Debugger": ("REG_SZ", command),
                                                             "Auto": ("REG_SZ", "1")}
            # The 64-bit image says that it left the 32-bit view alone.
            untouched = "Not changed (the debugger of 32-bit processes):\n" + VIEWS["32-bit"][1]
            assert (untouched in text(r)) == (image == "64"), r
            assert text(r).endswith(INSTALLED), r
        # Each view's backup holds that view's foreign values, as they were.
        touched = {"native", "32-bit"} if "32" in installs else {"native"}
        for view in touched:
            assert values(wine, penv, BACKUP, VIEWS[view][0]) == FOREIGN[view], view
        if "32" not in installs:
            assert values(wine, penv, AEDEBUG, "/reg:32") == FOREIGN["32-bit"]
            assert ("Not changed (the debugger of 32-bit processes):\n" + VIEWS["32-bit"][1]
                    + FOREIGN_SHOWN["32-bit"] + INSTALLED) in text(r), r

        r = wine.run("-u", env=penv, exe=IMAGES[uninstaller])
        assert r.returncode == 0, r
        out = text(r)
        for view in touched:
            assert "Reset to:\n" + VIEWS[view][1] + FOREIGN_SHOWN[view] in out, out
        assert out.endswith(UNINSTALLED), out
        assert "<deleted>" not in out, out
        # Corvane is gone from both views, and the foreign values are back
        # with their types.
        for view, state in FOREIGN.items():
            flag = VIEWS[view][0]
            assert values(wine, penv, AEDEBUG, flag) == state, view
            assert values(wine, penv, BACKUP, flag) is None, view
    finally:
        for view in VIEWS:
            set_view(wine, penv, view, WINE_STATE)


def test_64_bit_uninstall_removes_the_32_bit_registration_without_backup(wine, penv, folder):
    # The 32-bit view holds the 32-bit image's registration and no backup:
    # the 64-bit -u still finds it there and removes it, and says where.
    for view in VIEWS:
        set_view(wine, penv, view, WINE_STATE)
    try:
        r = wine.run("-i", to_windows_path(folder), "-ma", env=penv, exe=CORVANE32)
        assert r.returncode == 0, r
        reg(penv["WINEPREFIX"], "delete", BACKUP, "/f", "/reg:32")
        r = wine.run("-u", env=penv)
        assert r.returncode == 0, r
        out = text(r)
        wow = VIEWS["32-bit"][1]
        assert ("Reset to:\n" + SHOWN_KEY + "    (REG_SZ) Auto     = 1\n"
                f"    (REG_SZ) Debugger = {WINE_DEBUGGER}\n\n") in out, out
        assert (r"Corvane's backup key is missing. Defaulting to value deletion." "\n"
                r"  HKLM\SOFTWARE\Wow6432Node\Microsoft\Windows NT\CurrentVersion\AeDebug\Corvane" "\\\n\n"
                "Reset to:\n" + wow + "    (REG_SZ) Auto     = <deleted>\n"
                "    (REG_SZ) Debugger = <deleted>\n\n" + UNINSTALLED) in out, out
        assert values(wine, penv, AEDEBUG, "/reg:32") == {}
        assert values(wine, penv, AEDEBUG) == WINE_STATE
    finally:
        for view in VIEWS:
            set_view(wine, penv, view, WINE_STATE)
