"""The command lines, above everything else: the shape every tool's command
line shares (usage.py), and one module per tool that reads its command
line and runs the layers below (check_kernel.py, check_runtime.py,
kernel_matrix.py, lava_local.py, lava_lab.py)."""
