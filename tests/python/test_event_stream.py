import asyncio
import json
import threading
import time

import pytest

import zelvor_code
from zelvor_code import _native

T = _native._testing
USAGE = {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}
SUMMARY = {"status": "skipped", "report_count": 0, "required_check_count": 0, "pending_required_check_count": 0,
           "failed_check_count": 0, "residual_risk_count": 0}


def text(t):
    return json.dumps({"type": "text_delta", "text": t})


END = json.dumps({"type": "agent_end", "text": "done", "usage": USAGE, "verification_summary": SUMMARY})
ERROR = json.dumps({"type": "error", "message": "duplicate tool call"})


def kinds(events):
    return [(e.event_type, e.text or e.error) for e in events]


def test_sync_iteration_yields_every_event_until_the_channel_closes():
    # A non-terminal error and a second "end" (a child run's, through a shared queue) are delivered.
    stream = T.event_stream([text("a"), ERROR, text("b"), END, END], delay_ms=5)
    assert iter(stream) is stream
    assert kinds(stream) == [("text_delta", "a"), ("error", "duplicate tool call"), ("text_delta", "b"),
                             ("end", "done"), ("end", "done")]
    for _ in range(2):
        with pytest.raises(StopIteration, match="^stream exhausted$"):
            next(stream)


def test_close_without_terminal_event_ends_the_stream():
    stream = T.event_stream([text("a")], hold_open_ms=100)
    assert next(stream).text == "a"
    with pytest.raises(StopIteration, match="stream exhausted"):
        next(stream)


async def test_async_iteration_and_end_without_waiting():
    stream = T.event_stream([text("x"), text("y"), END], delay_ms=5)
    assert stream.__aiter__() is stream
    got = [e async for e in stream]
    assert kinds(got) == [("text_delta", "x"), ("text_delta", "y"), ("end", "done")]
    # Ended: __anext__ itself raises, nothing is handed to the executor.
    with pytest.raises(StopAsyncIteration, match="stream exhausted"):
        stream.__anext__()
    assert [e async for e in stream] == []


async def test_concurrent_awaits_each_get_a_distinct_event():
    stream = T.event_stream([text(str(i)) for i in range(6)], delay_ms=2)
    results = await asyncio.gather(*(stream.__anext__() for _ in range(6)))
    assert sorted(e.text for e in results) == [str(i) for i in range(6)]
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()


async def test_sync_and_async_share_one_stream():
    stream = T.event_stream([text(str(i)) for i in range(4)] + [END], delay_ms=2)
    first = next(stream)
    second = await stream.__anext__()
    rest = [e async for e in stream]
    assert [first.text, second.text] + [e.text for e in rest] == ["0", "1", "2", "3", "done"]
    with pytest.raises(StopIteration):
        next(stream)


def test_anext_without_running_loop_leaves_the_stream_usable():
    stream = T.event_stream([text("a")])
    with pytest.raises(RuntimeError, match="no running event loop"):
        stream.__anext__()
    assert next(stream).text == "a"


def test_waiting_next_releases_the_gil_and_borrows_the_stream():
    stream = T.event_stream([text("late")], delay_ms=400)
    ticks, errors = [], []

    def other():
        while not ticks or len(ticks) < 3:
            ticks.append(1)
            threading.Event().wait(0.02)
        for call in (lambda: next(stream), lambda: iter(stream)):
            try:
                call()
            except RuntimeError as e:
                errors.append(str(e))

    t = threading.Thread(target=other)
    t.start()
    threading.Event().wait(0.01)
    got = next(stream)  # waits ~400 ms with the GIL released
    t.join()
    assert got.text == "late"
    assert len(ticks) >= 3
    assert errors == ["Already borrowed", "Already mutably borrowed"]


def test_dropping_an_unread_stream_lets_the_feeder_finish():
    stream = T.event_stream([text(str(i)) for i in range(50)], capacity=1)
    assert next(stream).text == "0"
    del stream  # the receiver closes; the sender's waiting send fails instead of hanging


def test_stream_classes_have_no_constructor_and_document_their_use():
    with pytest.raises(TypeError, match="^No constructor defined for EventStream$"):
        zelvor_code.EventStream()
    assert "BlockingRecv" not in _native.__all__ and not hasattr(_native, "BlockingRecv")
    doc = zelvor_code.EventStream.__doc__
    assert doc.startswith("Iterator / async-iterator that yields AgentEvents from a streaming execution.\n\n")
    assert "Sync usage:  `for event in session.stream(prompt):`" in doc


async def test_awaiting_streams_hold_no_executor_thread():
    # More waiting streams than the default executor has threads; their events come much later.
    streams = [T.event_stream([text("late")], delay_ms=20000) for _ in range(40)]
    loop = asyncio.get_running_loop()
    original, handed = loop.run_in_executor, []

    def spy(executor, func, *args):
        handed.append(func)
        return original(executor, func, *args)

    loop.run_in_executor = spy
    try:
        waits = [asyncio.ensure_future(s.__anext__()) for s in streams]
        await asyncio.sleep(0.2)
        assert handed == []
        # Work of its own still gets an executor thread at once (generous bound: the streams wait 20 s).
        started = time.monotonic()
        assert await asyncio.wait_for(original(None, lambda: "free"), 10) == "free"
        assert time.monotonic() - started < 10
    finally:
        del loop.run_in_executor
        for w in waits:
            w.cancel()
        await asyncio.gather(*waits, return_exceptions=True)
    assert all(w.cancelled() for w in waits)


async def test_a_cancelled_wait_gives_up_its_receive():
    stream = T.event_stream([text("first"), text("second")], delay_ms=300)
    wait = asyncio.ensure_future(stream.__anext__())
    await asyncio.sleep(0.05)
    wait.cancel()
    with pytest.raises(asyncio.CancelledError):
        await wait
    # The cancelled receive took nothing: the next wait gets the first event.
    assert (await stream.__anext__()).text == "first"
    assert (await stream.__anext__()).text == "second"


async def test_cancelling_the_awaiting_task_cancels_the_run_also_as_its_event_arrives():
    # The event is there, and the task about to resume with it, when the task is cancelled: the
    # cancellation still reaches the run.
    stream = T.event_stream([text("a"), text("b")], delay_ms=100, hold_open_ms=2000)
    before = T.cancelled_streams()

    async def consume():
        return await stream.__anext__()

    task = asyncio.ensure_future(consume())
    await asyncio.sleep(0)  # the task now waits for the event
    time.sleep(0.5)  # the loop is held while the event arrives and its delivery is queued
    await asyncio.sleep(0)  # the delivery runs: the event is the task's, its wake-up queued
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert T.cancelled_streams() == before + 1
    # A wait cancelled while still pending cancels too.
    stream = T.event_stream([text("late")], delay_ms=5000)
    waiting = asyncio.ensure_future(consume())
    await asyncio.sleep(0.05)
    waiting.cancel()
    await asyncio.gather(waiting, return_exceptions=True)
    assert waiting.cancelled() and T.cancelled_streams() == before + 2
