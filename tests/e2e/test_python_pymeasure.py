"""The PyMeasure instrument against the bridge on the simulator, and a headless Procedure that
uses it and writes its results file."""

import os
import warnings

import pytest

import pyclient

np = pytest.importorskip("numpy")
with warnings.catch_warnings():  # PyMeasure 0.9 imports telnetlib, which Python 3.11 retires
    warnings.simplefilter("ignore", DeprecationWarning)
    pytest.importorskip("pymeasure")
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
    finally:
        meter.adapter.connection.close()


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
