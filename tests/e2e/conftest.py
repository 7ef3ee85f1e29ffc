"""conftest.py -- pytest fixtures over netlab: labs that are always torn down, the
single-node shortcut, and the nodes' output attached to a failing test's report."""

import signal

import pytest

import netlab


# A plain kill of the run (SIGTERM) still tears the labs down: it becomes an interrupt.
def _terminated(signum, frame):
    raise KeyboardInterrupt(f"signal {signum}")


signal.signal(signal.SIGTERM, _terminated)


@pytest.fixture
def makeLab(tmp_path):
    """makeLab(n) -> a Lab of n hosts, closed after the test; its files (node
    output, data directories) stay under the test's tmp_path."""
    labs = []

    def make(n=2):
        lab = netlab.Lab(n, workdir=str(tmp_path / f"lab{len(labs)}"))
        labs.append(lab)
        return lab

    yield make
    for lab in labs:
        lab.close()


@pytest.fixture
def makeNode(makeLab):
    """makeNode(*args, name=, port=, ...) -> a started node alone on a host of its own."""
    def make(*args, **kw):
        return makeLab(1).hosts[0].startNode(*args, **kw)
    return make


@pytest.fixture
def node(makeNode):
    """A started node alone on one host."""
    return makeNode()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.failed:
        for lab in list(netlab._openLabs):
            for n in lab.nodes():
                if n.outPath:
                    report.sections.append((f"{n!r} run {n.runs}", n.logs()[-20000:]))


def pytest_sessionfinish(session, exitstatus):
    netlab.closeAllLabs()
