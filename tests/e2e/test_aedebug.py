"""Registering corvane as the post-mortem (AeDebug) debugger and removing it,
checked against Wine's registry with `reg query`.

Wine's own AeDebug key holds Debugger = "winedbg --auto %ld %ld" and
Auto = "1". The tests run in a private copy of the Wine prefix: they change
the machine's AeDebug values, which other tests rely on."""

import re

import pytest

from conftest import CORVANE, text, to_windows_path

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


def reg(wine, penv, *args):
    r = wine.run(*args, exe="reg", env=penv)
    return r


def values(wine, penv, key):
    """The values of `key` itself as {name: (type, data)}; None when the key
    does not exist."""
    r = reg(wine, penv, "query", key)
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
    reg(wine, penv, "add", AEDEBUG, "/f")
    for name, data in (("Debugger", debugger), ("Auto", auto)):
        if data is None:
            reg(wine, penv, "delete", AEDEBUG, "/v", name, "/f")
        else:
            assert reg(wine, penv, "add", AEDEBUG, "/v", name, "/t", "REG_SZ", "/d", data, "/f").returncode == 0
    reg(wine, penv, "delete", BACKUP, "/f")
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
    assert ("Set to:\n" + SHOWN_KEY + "    (REG_SZ) Auto     = 1\n"
            f"    (REG_SZ) Debugger = {first}\n\n" + INSTALLED) in out, out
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
    assert (MISSING_BACKUP + "The Debugger value is not Corvane's; both values are left as they are:\n" + SHOWN_KEY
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
    assert reg(wine, penv, "delete", AEDEBUG, "/f").returncode == 0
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
