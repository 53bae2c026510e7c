"""LAVA: a job per guest cell, and jobs run here through LAVA's dispatcher
(jobs.py), the test definition (definition.py), the results as JUnit XML
(junit.py). The lab that runs them through a server is kernel/lab/."""
