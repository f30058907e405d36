"""`tamberlo completion`: the scripts it prints complete the command's words in a real shell."""

from __future__ import annotations

import shutil
import subprocess
import sys

import pytest

from support.common import command_env

# Sources the script, then asks its function for the words that complete the last of WORDS,
# as bash does on a Tab.
ASK_BASH = """
source <("$PYTHON" -m tamberlo completion bash)
function=$(complete -p tamberlo | sed -E 's/.* -F ([^ ]+) .*/\\1/')
read -ra COMP_WORDS <<< "$WORDS"
[[ "$WORDS" == *" " ]] && COMP_WORDS+=("")
COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
COMP_LINE="$WORDS"; COMP_POINT=${#COMP_LINE}
"$function" tamberlo "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
printf '%s\\n' "${COMPREPLY[@]}"
"""


def bash_completes(words: str, cwd) -> list[str]:
    done = subprocess.run(
        ["bash", "-c", ASK_BASH],
        capture_output=True,
        text=True,
        timeout=60,
        cwd=cwd,
        env=command_env(PYTHON=sys.executable, WORDS=words),
    )
    assert done.returncode == 0, done.stderr
    return done.stdout.split()


@pytest.mark.parametrize(
    "words, completed",
    [
        ("tamberlo ex", ["export"]),
        ("tamberlo se", ["serve", "sessions"]),
        ("tamberlo export --fo", ["--force", "--format"]),
        ("tamberlo export --format ", ["csv", "jsonl", "parquet", "mcap"]),
        ("tamberlo completion ", ["bash", "zsh"]),
        ("tamberlo record --log-le", ["--log-level"]),
        ("tamberlo sessions --db rec", ["recording.sqlite3"]),  # a path: the folder's files
    ],
)
def test_the_bash_script_completes_commands_flags_choices_and_paths(tmp_path, words, completed):
    (tmp_path / "recording.sqlite3").touch()
    assert sorted(bash_completes(words, tmp_path)) == sorted(completed)


@pytest.mark.skipif(shutil.which("zsh") is None, reason="zsh is not installed")
def test_the_zsh_script_loads():
    script = subprocess.run(
        [sys.executable, "-m", "tamberlo", "completion", "zsh"],
        capture_output=True,
        text=True,
        env=command_env(),
        timeout=60,
        check=True,
    ).stdout
    done = subprocess.run(["zsh", "-n"], input=script, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "#compdef tamberlo" in script and "export" in script
