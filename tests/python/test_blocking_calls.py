import os
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import zelvor_code
from zelvor_code import _native

T = _native._testing


def run_python(code, env=None, **kwargs):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=60, env={**os.environ, **(env or {})}, **kwargs)


def test_import_starts_no_thread_and_the_runtime_threads_are_named():
    out = run_python("""
        import os, threading
        def names():
            return [open(f"/proc/self/task/{t}/comm").read().strip() for t in os.listdir("/proc/self/task")]
        from zelvor_code import _native
        print(len(names()))
        _native._testing.wait(1)
        print(sorted(set(names())))
    """)
    assert out.returncode == 0, out.stderr
    count, names = out.stdout.splitlines()
    assert count == "1"
    # Linux keeps 15 bytes of a thread name.
    assert "zelvor-code-wor" in names


def test_the_gil_is_released_while_waiting():
    ticks = []
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.01)

    t = threading.Thread(target=spin)
    t.start()
    time.sleep(0.02)
    before = len(ticks)
    T.wait(300)
    during = len(ticks) - before
    stop.set()
    t.join()
    assert during >= 5


def test_ctrl_c_interrupts_a_blocking_wait():
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import sys, time
        from zelvor_code import _native
        print("waiting", flush=True)
        start = time.monotonic()
        try:
            _native._testing.wait(30000)
        except KeyboardInterrupt:
            print(f"interrupted {time.monotonic() - start:.1f}", flush=True)
            sys.exit(3)
        print("not interrupted", flush=True)
    """)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=os.environ.copy(),
                            # Python installs its Ctrl-C handler only where SIGINT is not ignored at start, and a
                            # launcher that runs this suite in the background may have left it ignored.
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        assert proc.stdout.readline().strip() == "waiting"
        time.sleep(0.3)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=20)
    finally:
        proc.kill()
    assert proc.returncode == 3, (out, err)
    assert out.startswith("interrupted")
    assert float(out.split()[1]) < 10


def test_a_hook_that_calls_a_blocking_method_gets_panic_exception():
    caught = []

    def handler(event):
        try:
            T.wait(1)
        except BaseException as e:  # PanicException is not an Exception
            caught.append(e)
            raise
        return {"action": "block", "reason": "unreachable"}

    assert T.fire_hook(handler) == ("continue", None)
    assert len(caught) == 1
    assert type(caught[0]) is zelvor_code.PanicException
    assert not isinstance(caught[0], Exception) and isinstance(caught[0], BaseException)
    assert "cannot block on the runtime" in str(caught[0])


SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

static int skip_left, fail_left;

void shim_fail_threads(int skip, int fail) {
    __atomic_store_n(&skip_left, skip, __ATOMIC_SEQ_CST);
    __atomic_store_n(&fail_left, fail, __ATOMIC_SEQ_CST);
}

int pthread_create(pthread_t *t, const pthread_attr_t *a, void *(*f)(void *), void *arg) {
    static int (*real)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    if (!real) real = dlsym(RTLD_NEXT, "pthread_create");
    if (__atomic_load_n(&fail_left, __ATOMIC_SEQ_CST) > 0) {
        if (__atomic_load_n(&skip_left, __ATOMIC_SEQ_CST) > 0) {
            __atomic_sub_fetch(&skip_left, 1, __ATOMIC_SEQ_CST);
        } else {
            __atomic_sub_fetch(&fail_left, 1, __ATOMIC_SEQ_CST);
            return EAGAIN;
        }
    }
    return real(t, a, f, arg);
}
"""


@pytest.mark.skipif(shutil.which("cc") is None, reason="needs a C compiler for the thread-failure shim")
@pytest.mark.parametrize("skip", [0, 2])  # no worker started / some workers already running
def test_a_failed_runtime_build_raises_panic_and_the_next_call_builds_it(tmp_path, skip):
    src = tmp_path / "shim.c"
    src.write_text(SHIM)
    lib = tmp_path / "libshim.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(lib), str(src), "-ldl"], check=True)
    out = run_python(f"""
        import ctypes
        shim = ctypes.CDLL({str(lib)!r})
        from zelvor_code import _native
        shim.shim_fail_threads({skip}, 1)
        try:
            _native._testing.wait(1)
            print("no panic")
        except _native.PanicException as e:
            print("panic:", e)
        _native._testing.wait(1)
        print("second call ok")
    """, env={"LD_PRELOAD": str(lib)})
    assert out.returncode == 0, out.stderr
    first, second = out.stdout.splitlines()
    assert first.startswith("panic: the asynchronous runtime could not be created: ")
    assert second == "second call ok"


def test_ctrl_c_during_a_stream_wait_loses_no_event():
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import json
        from zelvor_code import _native
        events = [json.dumps({"type": "text_delta", "text": t}) for t in ("first", "second")]
        stream = _native._testing.event_stream(events, delay_ms=1500)
        print("waiting", flush=True)
        try:
            next(stream)
            print("not interrupted", flush=True)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        print(" ".join(e.text for e in stream), flush=True)
    """)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=os.environ.copy(),
                            # Python installs its Ctrl-C handler only where SIGINT is not ignored at start, and a
                            # launcher that runs this suite in the background may have left it ignored.
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        assert proc.stdout.readline().strip() == "waiting"
        time.sleep(0.3)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=20)
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    assert out.splitlines() == ["interrupted", "first second"]
