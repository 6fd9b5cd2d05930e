"""Training of Earshot hotword models, in two halves joined by one file.

An acoustic network is trained from nothing:
    corpus -> features -> train -> export (WORK/network.json: the int8 networks)
and a phrase is compiled over an exported network:
    calibrate (network + phrase definition -> model file) -> evaluate
Every step reads and writes one work directory whose config.json holds the
front end and the settings of the run (see steps.py; run as
`python3 -m training STEP --work DIR` from the repository root).
"""
