"""The process layer, below everything else: the one way a tool runs a
child and stops on a signal (ending.py), its guard and its one line of
no verdict (errors.py), its scratch directories (scratch.py) and its
installs of Debian packages (packages.py)."""
