"""The process layer, below everything else: the one way a tool runs a
child, waits for it, ends its group or its cgroup and reaps it, and
stops on a signal (ending.py), its guard and its one line of
no verdict (errors.py), its scratch directories (scratch.py), the files
it reads and writes looked at before the run (files.py), its installs of
Debian packages (packages.py), and the containment of a runtime's runs
in cgroups and the process tree (containment.py)."""
