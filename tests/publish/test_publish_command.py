"""``velmo publish``: exit statuses, bad input refused before anything streams, TLS and passwords."""

import json
import signal
import subprocess
import sys

import pytest
from click.testing import CliRunner

from velmo.cli import main
from velmo.publish import MqttPublisher, PublishError, decode_samples, rebuild_series
from velmo.simulator import SimulatedInstrument, ramp
from velmo.simulator.instrument import ZERO_COUNT

from support.mosquitto import free_port
from support.mqtt import broker, prefix, secure_broker, streaming, subscribe  # noqa: F401  (fixtures)
from support.waiting import PATIENCE


def run(*arguments, env=None):
    return CliRunner().invoke(main, ["publish", *map(str, arguments)], env=env)


def retained(subscribe, server, prefix, kind, **options):
    """The retained message of every instrument's ``kind`` topic under ``prefix``, decoded."""
    subscriber = subscribe(server.port, f"{prefix}/+/{kind}", **options)
    subscriber.wait(lambda: subscriber.messages, f"the retained {kind}")
    return json.loads(subscriber.messages[0][1])


@pytest.mark.parametrize(
    "arguments, env, message",
    [
        (["--broker", "tcp://host"], {}, "mqtt:// or mqtts://"),
        (["--broker", "mqtt://user:secret@host"], {}, "process list"),
        (["--broker", "mqtt://host", "--prefix", "a/#"], {}, "not a topic prefix"),
        (["--broker", "mqtt://host", "--username", "u", "--password-env", "VELMO_TEST_UNSET"], {}, "is not set"),
        (["--broker", "mqtt://host", "--password-env", "VELMO_TEST_SET"], {"VELMO_TEST_SET": "x"}, "--username"),
        (["--broker", "mqtt://host", "--qos", "3"], {}, "--qos"),
    ],
)
def test_bad_input_is_a_usage_error(arguments, env, message):
    result = run(*arguments, env=env)
    assert result.exit_code == 2, result.output
    assert message in result.output and "Traceback" not in result.output


@pytest.fixture
def simulator():
    with SimulatedInstrument("HDA640") as simulated:
        yield simulated


def test_a_refused_connection_is_an_error_and_leaves_nothing_streaming(simulator):
    result = run("--port", simulator.port, "--broker", f"mqtt://127.0.0.1:{free_port()}")
    assert result.exit_code == 1, result.output
    assert "Could not connect to the broker" in result.output
    assert simulator.host_closed.wait(PATIENCE) and not simulator.instrument.streaming


def test_a_run_publishes_every_sample_up_to_the_end_and_says_offline(broker, subscribe, prefix, simulator):
    simulator.instrument.set_signal(0, ramp(ZERO_COUNT, 3 * 256 * 1200))
    subscriber = subscribe(broker.port, f"{prefix}/+/samples")
    result = run("--port", simulator.port, "--broker", broker.url, "--prefix", prefix, "--seconds", 0.5, "--samples")
    assert result.exit_code == 0, result.output
    assert "Published" in result.output
    assert retained(subscribe, broker, prefix, "status")["state"] == "offline"
    assert retained(subscribe, broker, prefix, "info")["model"] == "HDA640"
    # The streams go off before the publisher stops: only what arrived while it went off is missing.
    loads, gaps = rebuild_series(decode_samples(payload) for _topic, payload, *_ in subscriber.messages)
    sent = simulator.streamed_counts
    assert gaps == [] and min(loads) == 0 and 0 <= len(sent) - len(loads) <= 4096 // 4
    assert [loads[n] for n in sorted(loads)] == [simulator.instrument.expected_load(count) for count in sent[: len(loads)]]


def test_ctrl_c_stops_cleanly_with_130_and_offline(broker, subscribe, prefix):
    subscriber = subscribe(broker.port, f"{prefix}/#")
    command = [sys.executable, "-m", "velmo", "publish", "--simulate", "--broker", broker.url, "--prefix", prefix]
    with subprocess.Popen(command, stderr=subprocess.PIPE, text=True) as process:
        try:
            subscriber.wait(lambda: subscriber.on(f"{prefix}/HDA640_20240001/load"), "the first load message")
            process.send_signal(signal.SIGINT)
            returncode = process.wait(PATIENCE)
            assert returncode == 130, process.stderr.read()
        finally:
            process.kill()
    status = subscriber.on(f"{prefix}/HDA640_20240001/status")
    assert json.loads(status[-1])["state"] == "offline"


# -- TLS and passwords ------------------------------------------------------------------


def test_tls_with_a_password_from_the_environment(secure_broker, subscribe, prefix, monkeypatch):
    result = run(
        "--simulate", "--broker", secure_broker.url, "--ca", secure_broker.ca, "--username", secure_broker.username,
        "--password-env", "VELMO_TEST_PASSWORD", "--prefix", prefix, "--seconds", 0.3,
        env={"VELMO_TEST_PASSWORD": secure_broker.password},
    )
    assert result.exit_code == 0, result.output
    credentials = {"ca": secure_broker.ca, "username": secure_broker.username, "password": secure_broker.password}
    assert retained(subscribe, secure_broker, prefix, "status", tls=credentials)["state"] == "offline"


def test_a_password_from_a_file(secure_broker, subscribe, prefix, tmp_path):
    password_file = tmp_path / "password"
    password_file.write_text(secure_broker.password + "\n")
    result = run(
        "--simulate", "--broker", secure_broker.url, "--ca", secure_broker.ca, "--username", secure_broker.username,
        "--password-file", password_file, "--prefix", prefix, "--seconds", 0.3,
    )
    assert result.exit_code == 0, result.output


def test_bad_credentials_are_an_error_and_leave_nothing_streaming(secure_broker, simulator):
    result = run(
        "--port", simulator.port, "--broker", secure_broker.url, "--ca", secure_broker.ca,
        "--username", secure_broker.username, "--password-env", "VELMO_TEST_PASSWORD", env={"VELMO_TEST_PASSWORD": "wrong"},
    )
    assert result.exit_code == 1, result.output
    assert "refused the connection" in result.output
    assert simulator.host_closed.wait(PATIENCE) and not simulator.instrument.streaming


@pytest.mark.parametrize("ca", [None, "own CA"], ids=["system CAs", "no password"])
def test_tls_failures_raise_publish_error(secure_broker, streaming, ca):
    _simulator, acquisition, info = streaming()
    publisher = MqttPublisher(
        [acquisition], broker=secure_broker.url, instruments=[info], ca=secure_broker.ca if ca else None
    )
    with pytest.raises(PublishError, match="Could not connect" if ca is None else "refused"):
        publisher.start()
