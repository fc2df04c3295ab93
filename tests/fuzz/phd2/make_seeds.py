# Writes seeds of fuzz_phd2_stream into the folder given as argument: PHD2's event lines and
# responses, after a first byte that chooses the piece sizes.
import os
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
lines = [
    '{"Event":"Version","Timestamp":1.5,"Host":"h","Inst":1,"PHDVersion":"2.6.11","PHDSubver":"","MsgVersion":1}',
    '{"Event":"AppState","Timestamp":2,"Host":"h","Inst":1,"State":"Guiding"}',
    '{"Event":"GuideStep","Frame":1,"Time":1.0,"Mount":"m","dx":0.1,"dy":-0.2,"RADistanceRaw":0.3,'
    '"DECDistanceRaw":-0.1,"RADistanceGuide":0.2,"DECDistanceGuide":0,"StarMass":1000,"SNR":30}',
    '{"Event":"Settling","Distance":1.2,"Time":2,"SettleTime":10,"StarLocked":true}',
    '{"Event":"SettleDone","Status":1,"Error":"timed out","TotalFrames":5,"DroppedFrames":1}',
    '{"Event":"SettleDone","Status":0,"TotalFrames":5,"DroppedFrames":0}',
    '{"Event":"StarLost","Frame":9,"Time":3,"StarMass":0,"SNR":0,"AvgDist":1,"ErrorCode":1,"Status":"lost"}',
    '{"Event":"LockPositionLost"}',
    '{"Event":"ConfigurationChange"}',
    '{"jsonrpc":"2.0","result":0,"id":1}',
    '{"jsonrpc":"2.0","result":{"pixel_scale":1.25},"id":2}',
    '{"jsonrpc":"2.0","error":{"code":1,"message":"cannot guide"},"id":3}',
]
steps = [0, 7, 96]
for i, step in enumerate(steps):
    with open(os.path.join(out, "stream%d" % i), "wb") as f:
        f.write(bytes([step]) + "\r\n".join(lines[i:] + lines[:i]).encode() + b"\r\n")
with open(os.path.join(out, "guiding"), "wb") as f:
    f.write(bytes([3]) + ("\n".join([lines[2]] * 12) + "\n").encode())
