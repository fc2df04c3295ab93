# Writes seeds of fuzz_sensor_csv (four control bytes, then a sensor-analysis CSV) into the folder
# given as argument.
import os
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
head = b"gain;e_per_adu;read_noise_e;read_noise_adu;full_well_e;dynamic_range_ev;offset_adu;saturation_adu;r2\r\n"
rows = (b"-1;3.9000;3.400;0.872;15000;12.10;0.0;4000.0;0.9991\r\n"
        b"0;4.0000;3.200;0.800;16000;12.29;210.5;4000.0;0.9992\r\n"
        b"50;;;;;;;;\r\n"
        b"200;1.0000;1.600;1.600;4000;11.29;230.5;4000.0;0.9990\r\n"
        b"100;2.0000;2.400;1.200;8000;11.70;220.5;4000.0;0.9990\r\n")
seeds = {
    "camera": bytes([50, 10, 0, 6]) + head + rows,
    "binned": bytes([60, 6, 2, 12]) + head + rows,
    "short": bytes([25, 4, 1, 0]) + b" READ_NOISE_E;x;E_per_ADU;Gain \n 2.5 ; junk ;+1.5;10\n",
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
