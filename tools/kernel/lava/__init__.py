"""LAVA: a job per guest cell, and jobs run here through LAVA's dispatcher
(jobs.py); a lab on this machine, its state (lab.py), its daemons
(lab_up.py) and its jobs (lab_jobs.py); the results as JUnit XML
(junit.py)."""
