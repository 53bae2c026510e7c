"""A LAVA lab on this machine and the hosts that join it: its state and
submission check (lab.py), its daemons (lab_up.py), its jobs
(lab_jobs.py), its hosts (lab_hosts.py) and its health checks
(lab_health.py). It writes its jobs and results through lava/ below it."""
