#!/usr/bin/python3
"""Writes the seed corpus of fuzz_sequence: sequence files of the shapes the tests use (every
option, targets with coordinates and windows, rotation, bad numbers and words).
Usage: tests/fuzz/sequence/make_seeds.py <folder>"""
import os
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
seeds = [
    b"[Sequence]\nTarget=M57\nRepeats=2\nOrder=rotate\nDitherEvery=2\nDitherMode=Pulse\nStartAt=21:45\n"
    b"HorizonOn=1\nHorizon=90:20; 270:10\nTargets=2\nSteps=3\n"
    b"[Sequence.Target1]\nEnabled=1\nName=\nCoordRA=18 53 35\nCoordDec=+33 01 45\nMinAlt=25\nFromOn=1\nFrom=22:00\n"
    b"[Sequence.Target2]\nName=NGC 7000\n"
    b"[Sequence.Step1]\nEnabled=1\nType=Light\nFilter=L\nExposure=120\nCount=5\nGain=-1\nOffset=-1\nBin=0\n"
    b"[Sequence.Step2]\nType=Dark\nExposure=120\nCount=3\n"
    b"[Sequence.Step3]\nType=flat\nExposure=0.01\nCount=7\nFilter=3\n",
    b"[Sequence]\nRepeats=5000\nFlatTarget=0.99\nCoolWaitMin=-5\nRecenterMin=nan\nDitherPx=inf\n"
    b"StopAt=25:00\nSteps=2\n[Sequence.Step1]\nCount=100000\nType=Bias\n[Sequence.Step2]\nCount=99999\n",
    b"[Sequence]\nOrder=ROTATE\nSteps=60\nTargets=40\n[Sequence.Step7]\nCount=100000\n"
    b"[Sequence.Target3]\nName=M1\n",
    b"junk\n[Sequence]\n=\nSteps=-3\nTargets=abc\n[Sequence.Step1]\nExposure=1e400\n",
]
for i, data in enumerate(seeds):
    with open(os.path.join(out, "seed%d.zqseq" % i), "wb") as f:
        f.write(data)
print(len(seeds), "seeds in", out)
