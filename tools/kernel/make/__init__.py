"""What the tools build: the program's static builds and the guest's init
(programs.py), and a kernel tree for a guest (tree.py)."""
