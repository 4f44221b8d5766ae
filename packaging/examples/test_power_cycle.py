# Run with: python3 -m pytest --lg-env labgrid-env.yaml test_power_cycle.py
# Switches the target's power off, then cycles it (off, a second, on).


def test_power_cycle(target):
    power = target.get_driver("PowerProtocol")
    power.off()
    power.cycle()
