"""Support for the Ctrl-C tests: a child interpreter that runs one blocking call, told SIGINT while it
waits, and whether a process it started has ended.

A child script is PROLOGUE, its own set-up, then ``interruptible_call(call, check, after)``: it prints
"waiting" once the call is under way, then "interrupted <seconds>", runs CHECK and AFTER and exits with
status 3, or prints "returned" when the call came back by itself."""

import pathlib
import signal
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent

PROLOGUE = f"""
import sys, time
sys.path.insert(0, {str(HERE)!r})
from interruptible import process_ended as ended
"""


def process_ended(pid, timeout=5.0):
    """Whether process PID is gone (or a zombie) within TIMEOUT seconds."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            state = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0]
        except (FileNotFoundError, ProcessLookupError):  # gone before or while its entry was read
            return True
        if state == "Z":
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.02)


def interruptible_call(call, check="pass", after=""):
    """The child's lines that run CALL and report how it ended (indented for a try block)."""
    lines = ['print("waiting", flush=True)', "start = time.monotonic()", "try:", f"    {call}",
             "except KeyboardInterrupt:", '    print(f"interrupted {time.monotonic() - start:.2f}", flush=True)',
             f"    {check}"]
    lines += [f"    {line}" for line in after.splitlines() if line]
    lines += ["    sys.exit(3)", 'print("returned", flush=True)']
    return "\n".join(lines) + "\n"


def start_child(code):
    """The child interpreter running CODE, its output read as text."""
    return subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            # Python installs its Ctrl-C handler only where SIGINT is not ignored at start, and
                            # a launcher that runs this suite in the background may have left it ignored.
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
