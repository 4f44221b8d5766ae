# Copy this file and labgrid-env.yaml to a folder of your own (pytest keeps a
# cache beside the files it runs), then in that folder:
#   python3 -m pytest --lg-env labgrid-env.yaml test_power_cycle.py
# Switches the target's power off, then cycles it (off, a second, on).


def test_power_cycle(target):
    power = target.get_driver("PowerProtocol")
    power.off()
    power.cycle()
