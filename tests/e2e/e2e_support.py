"""What both end-to-end scripts share: the environment a started wyx must
not inherit, and the wait on a condition."""

import time

POLL_STEP_S = 0.05

# Variables that would change what the listener does if inherited from the
# environment that runs the test.
CLEARED_VARIABLES = (
    "VQS_TRACE",
    "WYX_SESSION_ID",
    "WYX_HANDOFF_CHILD",
    "WYX_UNDER_WRAPPER",
    "XDG_DATA_HOME",
    "LOCALAPPDATA",
)


def wait_until(condition, what, bound):
    """Polls `condition` until it returns a true value, which is returned."""
    deadline = time.monotonic() + bound
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("timed out after %.0f s waiting for %s" % (bound, what))
        time.sleep(POLL_STEP_S)
