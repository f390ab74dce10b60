"""MqttPublisher against a real Mosquitto: info, status and its last will, load values, stats."""

import json
import subprocess
import sys
import textwrap

import pytest

from velmo.publish import MqttPublisher, PublishError
from velmo.publish.publisher import WILL_REASON
from velmo.simulator import cycle

from support.mosquitto import free_port
from support.mqtt import broker, prefix, streaming, subscribe  # noqa: F401  (fixtures)
from support.waiting import PATIENCE


@pytest.mark.parametrize("protocol", ["5", "3.1.1"])
def test_info_and_status_are_retained_and_offline_follows_stop(broker, subscribe, prefix, streaming, protocol):
    _simulator, acquisition, info = streaming()
    publisher = MqttPublisher([acquisition], broker=broker.url, instruments=[info], prefix=prefix, protocol=protocol)
    with publisher:
        # Subscribed after the publisher started: the retained messages still arrive.
        subscriber = subscribe(broker.port, f"{prefix}/#")
        status_topic = f"{prefix}/HDA640_20240001/status"
        subscriber.wait(lambda: subscriber.on(f"{prefix}/HDA640_20240001/info"), "the info")
        subscriber.wait(lambda: subscriber.on(status_topic), "the status")
        published = json.loads(subscriber.on(f"{prefix}/HDA640_20240001/info")[0])
        assert published["model"] == "HDA640" and published["serial_number"] == 20240001
        assert published["sampling_rate"] == 1200 and published["layout"] == 1
        assert published["calibration"]["loads"] == info["calibration"]["loads"]
        assert json.loads(subscriber.on(status_topic)[0])["state"] == "online"
    subscriber.wait(lambda: json.loads(subscriber.on(status_topic)[-1])["state"] == "offline", "the offline status")
    stats = publisher.stats
    assert stats.sent > 0 and stats.queued == 0 and stats.dropped == 0


def test_load_messages_follow_the_simulated_cycle(broker, subscribe, prefix, streaming):
    peak = 500.0
    _simulator, acquisition, info = streaming(cycle(peak=peak, rise=0.2, hold=0.2, release=0.2, rest=0.2))
    subscriber = subscribe(broker.port, f"{prefix}/+/load")
    topic = f"{prefix}/HDA640_20240001/load"

    def loads():
        return [json.loads(payload) for payload in subscriber.on(topic)]

    with MqttPublisher([acquisition], broker=broker.url, instruments=[info], prefix=prefix, interval=0.05):
        subscriber.wait(
            lambda: any(m["n"] and m["max"] > peak - 1 for m in loads())
            and any(m["n"] and m["min"] < 1 for m in loads()),
            "a whole load cycle",
        )
    messages = [m for m in loads() if m["n"]]
    for message in messages:
        assert -1 < message["min"] <= message["mean"] <= message["max"] < peak + 1
        assert message["min"] <= message["last"] <= message["max"]
    received = [m["received"] for m in loads()]
    assert received == sorted(received) and messages[-1]["dropped"] == 0
    assert loads()[0]["t"].endswith("Z") and isinstance(loads()[0]["epoch"], float)


def test_last_will_says_lost_when_the_publisher_is_killed(broker, subscribe, prefix, tmp_path):
    script = tmp_path / "publisher.py"
    script.write_text(
        textwrap.dedent(
            f"""
            import sys, time
            import velmo
            from velmo.acquisition import Acquisition
            from velmo.publish import MqttPublisher
            from velmo.simulator import SimulatedInstrument

            with SimulatedInstrument("HDA640") as simulator, velmo.open_device(simulator.port) as device:
                with Acquisition(device) as acquisition:
                    with MqttPublisher([acquisition], broker={broker.url!r}, prefix={prefix!r}):
                        print("publishing", flush=True)
                        time.sleep(600)
            """
        )
    )
    process = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, text=True)
    try:
        assert process.stdout.readline() == "publishing\n"
        subscriber = subscribe(broker.port, f"{prefix}/+/status")
        subscriber.wait(lambda: subscriber.messages, "the online status")
        process.kill()
        process.wait(PATIENCE)
        subscriber.wait(lambda: json.loads(subscriber.messages[-1][1])["state"] == "lost", "the last will")
        assert json.loads(subscriber.messages[-1][1])["reason"] == WILL_REASON
    finally:
        process.kill()
        process.wait(PATIENCE)
        process.stdout.close()


def test_a_refused_connection_leaves_nothing_running(streaming):
    _simulator, acquisition, info = streaming()
    publisher = MqttPublisher([acquisition], broker=f"mqtt://127.0.0.1:{free_port()}", instruments=[info])
    with pytest.raises(PublishError, match="Could not connect to the broker"):
        publisher.start()
    with pytest.raises(RuntimeError, match="only once"):
        publisher.start()
    import threading

    assert not [thread for thread in threading.enumerate() if thread.name.startswith(("paho", "velmo-publish"))]


@pytest.mark.parametrize(
    "arguments, message",
    [
        ({"broker": "http://host"}, "mqtt:// or mqtts://"),
        ({"broker": "mqtt://"}, "names no broker host"),
        ({"broker": "mqtt://host:99999"}, "not a broker URL"),
        ({"broker": "mqtt://user:secret@host"}, "process list"),
        ({"broker": "mqtt://host/path"}, "more than a host"),
        ({"broker": "mqtt://host", "prefix": "plant/+/x"}, "not a topic prefix"),
        ({"broker": "mqtt://host", "prefix": "a//b"}, "not a topic prefix"),
        ({"broker": "mqtt://host", "interval": 0}, "interval"),
        ({"broker": "mqtt://host", "qos": 3}, "qos"),
        ({"broker": "mqtt://host", "protocol": "4"}, "protocol"),
    ],
)
def test_bad_arguments_are_refused_before_anything_starts(arguments, message):
    with pytest.raises(ValueError, match=message):
        MqttPublisher([object()], **arguments)  # type: ignore[list-item]


def test_an_unplugged_instrument_is_lost_with_its_reason(broker, subscribe, prefix, streaming):
    simulator, acquisition, info = streaming()
    subscriber = subscribe(broker.port, f"{prefix}/+/status")

    def states():
        return [json.loads(payload)["state"] for _topic, payload, *_ in subscriber.messages]

    with MqttPublisher([acquisition], broker=broker.url, instruments=[info], prefix=prefix):
        subscriber.wait(lambda: "online" in states(), "the online status")
        simulator.unplug()
        subscriber.wait(lambda: "lost" in states(), "the lost status")
    lost = json.loads(subscriber.messages[-1][1])
    assert lost["state"] == "lost" and simulator.port in lost["reason"]  # it stays lost after the stop


def test_each_instrument_is_read_through_a_tap_of_its_own_closed_at_the_end(
    broker, subscribe, prefix, streaming, monkeypatch
):
    _simulator, acquisition, info = streaming()
    taps = []
    make_tap = acquisition.tap
    monkeypatch.setattr(acquisition, "tap", lambda **options: taps.append(make_tap(**options)) or taps[-1])
    subscriber = subscribe(broker.port, f"{prefix}/+/load")
    with MqttPublisher([acquisition], broker=broker.url, instruments=[info], prefix=prefix):
        subscriber.wait(lambda: any(json.loads(p)["n"] for _t, p, *_ in subscriber.messages), "loads read via the tap")
        [tap] = taps
        assert tap.name == "mqtt HDA640_20240001"
    assert tap.read(timeout=0) is None and acquisition.running  # closed, the stream goes on
