"""The PyMeasure instrument against the bridge on the simulator, and a headless Procedure that
uses it and writes its results file."""

import os
import warnings

import pytest

import harness
import pyclient

np = pytest.importorskip("numpy")
with warnings.catch_warnings():  # PyMeasure 0.9 imports telnetlib, which Python 3.11 retires
    warnings.simplefilter("ignore", DeprecationWarning)
    pytest.importorskip("pymeasure")
    import halvren
    from halvren.instrument import HalvrenInstrument
    from pymeasure.experiment import FloatParameter, IntegerParameter, Procedure, Results, Worker


def test_properties_and_waveform(make_sim, make_bridge):
    bridge = make_bridge(make_sim(settle=10))
    meter = HalvrenInstrument(pyclient.address(bridge))
    try:
        assert meter.id == "Halvren,HM-200,,1.0.3"
        assert meter.mode == "dmm"
        assert meter.dc_voltage == pytest.approx(1.234, rel=1e-6)
        assert meter.resistance == 4700
        meter.mode = "scope"
        assert meter.mode == "scope"
        meter.timebase = 2.5e-9
        assert meter.timebase == 3e-9
        meter.timebase = 1e-3
        meter.trigger_level = 0.5
        meter.trigger_position = 30
        meter.trigger_source = "CHAN2"
        assert (meter.trigger_level, meter.trigger_position, meter.trigger_source) == (0.5, 30, "CHAN2")
        w = meter.waveform("CHAN2")
        assert w.volts.shape == w.time.shape == (300,)
        assert w.time[0] == pytest.approx(-0.003)  # 30 % of 10 ms before the trigger
        assert set(np.round(np.abs(w.volts[np.abs(w.volts) > 0.5]), 1)) == {1.0}
        meter.write("TRIG:POS 101")
        assert [(e.code, e.message) for e in meter.check_errors()] == [(-222, "Invalid parameter")]
        # refused before anything is sent, as ValueError
        for name, value in [("trigger_slope", "rising"), ("mode", "oscilloscope"), ("trigger_position", 101),
                            ("trigger_source", 3), ("trigger_sweep", "NORMAL"), ("timebase", float("nan")),
                            ("timebase", 5), ("timebase", 4.3), ("timebase", 0), ("timebase", -1e-3),
                            ("timebase", 1e-10), ("trigger_level", 1e7), ("trigger_position", -0.5),
                            ("measurement_source", "CHAN3"), ("measurement_source", 3),
                            ("measurement_source", None)]:
            with pytest.raises(ValueError, match="outside|unknown|not a"):
                setattr(meter, name, value)
        assert meter.check_errors() == []
        assert (meter.timebase, meter.trigger_level, meter.trigger_position) == (1e-3, 0.5, 30)
        assert meter.measurement_source == "CHAN1"
        meter.trigger_slope = "neg"
        assert meter.trigger_slope == "NEG"
        meter.measurement_source = 2  # CHAN2: the simulator's 500 Hz square wave, +-1 V
        assert meter.measurement_source == "CHAN2"
        assert meter.frequency == pytest.approx(500, rel=0.02)
        assert meter.peak_to_peak == pytest.approx(2.0, rel=0.05)
        with pytest.raises(halvren.ScpiError) as e:  # a failed query raises the error it caused
            meter.ask("NO:SUCH?")
        assert (e.value.code, e.value.command) == (-113, "NO:SUCH?")
    finally:
        meter.adapter.connection.close()


def test_temperature_in_degrees_celsius_and_failures_as_the_package_names_them(make_sim, make_bridge):
    sim = make_sim(settle=10)
    bridge = make_bridge(sim)
    meter = HalvrenInstrument(pyclient.address(bridge))
    try:
        assert meter.temperature == pytest.approx(23.0, abs=1e-4)  # the meter gives kelvin
        assert meter.reading == pytest.approx(23.0, abs=1e-4) and meter.UNITS["temperature"] == "degC"
        with pytest.raises(halvren.Busy):
            HalvrenInstrument(pyclient.address(bridge))
    finally:
        meter.adapter.connection.close()
    bridge.stop()
    with pytest.raises(halvren.NotRunning):
        HalvrenInstrument(pyclient.address(bridge))


class DcLog(Procedure):
    """Reads the DC voltage `count` times."""
    address = ""
    count = IntegerParameter("Readings", default=3)
    nominal = FloatParameter("Nominal", units="V", default=1.234)
    DATA_COLUMNS = ["Reading", "Voltage (V)", "Triggered"]

    def startup(self):
        self.meter = HalvrenInstrument(self.address)

    def execute(self):
        for k in range(self.count):
            self.emit("results", {"Reading": k, "Voltage (V)": self.meter.dc_voltage, "Triggered": 0})
            self.emit("progress", 100 * (k + 1) / self.count)

    def shutdown(self):
        self.meter.adapter.connection.close()


def test_headless_procedure_writes_its_results(make_sim, make_bridge, tmp_path):
    bridge = make_bridge(make_sim(settle=10))
    procedure = DcLog()
    procedure.address = pyclient.address(bridge)
    procedure.count = 4
    path = str(tmp_path / "dc.csv")
    results = Results(procedure, path)
    worker = Worker(results)
    worker.start()
    worker.join(timeout=30)
    assert not worker.is_alive()
    assert procedure.status == Procedure.FINISHED
    data = Results.load(path).data
    assert list(data["Reading"]) == [0, 1, 2, 3]
    assert np.allclose(data["Voltage (V)"], 1.234, rtol=1e-6)
    assert "Readings: 4" in open(path).read()
    assert os.path.getsize(path) > 0


class ScopeLog(Procedure):
    """Several measurements of CHAN2 from one preview per row (measure_all)."""
    address = ""
    count = IntegerParameter("Acquisitions", default=3)
    DATA_COLUMNS = ["Acquisition", "Frequency (Hz)", "Peak to peak (V)", "Duty cycle (%)", "Overshoot (%)"]

    def startup(self):
        self.meter = HalvrenInstrument(self.address)
        self.meter.mode = "scope"
        self.meter.measurement_source = 2

    def execute(self):
        for k in range(self.count):
            m = self.meter.measure_all("frequency,peak_to_peak,duty_cycle,overshoot")
            self.emit("results", {"Acquisition": k, "Frequency (Hz)": m["frequency"],
                                  "Peak to peak (V)": m["peak_to_peak"], "Duty cycle (%)": m["duty_cycle"],
                                  "Overshoot (%)": m["overshoot"]})

    def shutdown(self):
        self.meter.adapter.connection.close()


def test_every_measurement_is_a_property_and_measure_all_takes_one_preview(make_sim, make_bridge, tmp_path):
    from halvren import measure
    sim = make_sim(mode="scope")
    bridge = make_bridge(sim)
    meter = HalvrenInstrument(pyclient.address(bridge))
    try:
        meter.measurement_source = 2
        assert all(isinstance(getattr(HalvrenInstrument, n), property) for n in measure.NAMES)
        assert meter.top == pytest.approx(1.0, abs=0.05) and meter.base == pytest.approx(-1.0, abs=0.05)
        assert meter.positive_width == pytest.approx(1e-3, rel=0.05)
        sim.clear_log()
        values = meter.measure_all()
        assert list(values) == list(measure.NAMES)
        assert sim.log_hex().count(harness.VIEW_FRAME) == 1  # one view exchange: one preview
        w = meter.waveform(2)
        assert values == {m.name: m.value for m in measure.measure_all(w)}  # the simulator's previews repeat
        with pytest.raises(ValueError, match="no measurement 'freq'"):
            meter.measure_all("freq")
    finally:
        meter.adapter.connection.close()
    procedure = ScopeLog()
    procedure.address = pyclient.address(bridge)
    path = str(tmp_path / "scope.csv")
    worker = Worker(Results(procedure, path))
    worker.start()
    worker.join(timeout=30)
    assert procedure.status == Procedure.FINISHED
    data = Results.load(path).data
    assert list(data["Acquisition"]) == [0, 1, 2]
    assert np.allclose(data["Frequency (Hz)"], 500, rtol=0.02) and np.allclose(data["Duty cycle (%)"], 50, atol=2)
