"""The backend's store survives ethcfg being killed at any moment of an
apply: the file is always one complete document, private, and the next
apply goes on from it."""

import json
import os
import random
import signal
import stat
import subprocess
import time

import configs
from configs import LOCAL, SECOND

ROUNDS = 24


def read_store(ap):
    path = os.path.join(ap.state_dir, "platform.json")
    mode = stat.S_IMODE(os.stat(path).st_mode)
    with open(path, encoding="utf-8") as f:
        return mode, json.load(f)


def test_store_is_whole_after_a_kill_at_any_moment(access_point):
    ap = access_point(ports=2)
    # Two configurations that differ in every port, so each apply rewrites.
    first = ap.config(configs.bridged((LOCAL, SECOND), states=[1, 0],
                                      lldp={"enable": True, "interval": 1, "holdtime": 3}), "a.json")
    second = ap.config(configs.bridged((SECOND, LOCAL), states=[0, 1], lldp={"enable": False}), "b.json")

    start = time.monotonic()
    assert ap.apply(first).status == 0
    duration = time.monotonic() - start
    complete = {json.dumps(read_store(ap)[1], sort_keys=True)}
    assert ap.apply(second).status == 0
    complete.add(json.dumps(read_store(ap)[1], sort_keys=True))

    rng = random.Random(os.getpid())
    argv = ["apply", None, "--host", ap.host_file]
    for round_ in range(ROUNDS):
        config = (first, second)[round_ % 2]
        argv[1] = config
        proc = subprocess.Popen(ap.ns.command([ap.ethcfg_path, *argv]), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        time.sleep(rng.uniform(0, duration))
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=10)

        mode, store = read_store(ap)
        assert mode == 0o600, f"round {round_}: mode {oct(mode)}"
        assert isinstance(store.get("ports"), list) and len(store["ports"]) == 2, store

        # Whatever the kill left, the next apply completes from it.
        run = ap.apply(config)
        assert run.status == 0, f"round {round_}\n{run.describe()}"
        assert json.dumps(read_store(ap)[1], sort_keys=True) in complete
