#version 460
// Adds every star's point-spread function to every pixel it reaches, in single precision.
// One invocation per pixel, grid-stride over images larger than one dispatch; each pixel
// looks only at the stars listed for its 16 x 16 tile.
#extension GL_EXT_buffer_reference : require

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(buffer_reference, std430, buffer_reference_align = 4) buffer Floats { float v[]; };
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer ConstFloats { float v[]; };
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer ConstUints { uint v[]; };

layout(push_constant, std430) uniform PC {
    Floats img;
    ConstFloats st;
    ConstUints tstart;
    ConstUints tlist;
    ConstFloats kern;
    int w;
    int h;
    int tiles_x;
    int psf;
    float sig2;
    float alpha2;
    float beta;
    float reach;
    float kstep;
    int kn;
    int pad0;
    int pad1;
} pc;

const float kPi = 3.14159265358979;
const float kThird = 1.0 / 3.0;

float Sample(int a, int b) {
    if (a < 0 || b < 0 || a >= pc.kn || b >= pc.kn) return 0.0;
    return pc.kern.v[uint(b) * uint(pc.kn) + uint(a)];
}

void main() {
    const uint w = uint(pc.w);
    const uint total = w * uint(pc.h);
    const uint stride = gl_NumWorkGroups.x * 256u;
    const float right = float(pc.w - 1);
    const float bottom = float(pc.h - 1);
    for (uint p = gl_GlobalInvocationID.x; p < total; p += stride) {
        const uint py = p / w;
        const uint px = p - py * w;
        const uint t = (py >> 4) * uint(pc.tiles_x) + (px >> 4);
        const float fx = float(px);
        const float fy = float(py);
        float sum = 0.0;
        const uint first = pc.tstart.v[t];
        const uint last = pc.tstart.v[t + 1u];
        for (uint k = first; k < last; ++k) {
            const uint s = pc.tlist.v[k];
            const float x = pc.st.v[3u * s];
            const float y = pc.st.v[3u * s + 1u];
            const float f = pc.st.v[3u * s + 2u];
            if (fx < max(floor(x - pc.reach), 0.0) || fx > min(ceil(x + pc.reach), right) ||
                fy < max(floor(y - pc.reach), 0.0) || fy > min(ceil(y + pc.reach), bottom))
                continue;
            const float ddx = fx - x;
            const float ddy = fy - y;
            if (pc.psf == 1) {
                float m = 0.0;
                for (int oy = -1; oy <= 1; ++oy) {
                    const float dy = ddy + float(oy) * kThird;
                    for (int ox = -1; ox <= 1; ++ox) {
                        const float dx = ddx + float(ox) * kThird;
                        m += pow(1.0 + (dx * dx + dy * dy) / pc.alpha2, -pc.beta);
                    }
                }
                sum += f * (m / 9.0) * (pc.beta - 1.0) / (kPi * pc.alpha2);
            } else if (pc.psf == 2) {
                const float c = float(pc.kn / 2);
                // Far outside the kernel every sample is 0; the clamp keeps the index conversion defined.
                const float lo = -2.0;
                const float hi = float(pc.kn) + 1.0;
                float m = 0.0;
                for (int oy = -1; oy <= 1; ++oy) {
                    const float v = clamp((ddy + float(oy) * kThird) / pc.kstep + c, lo, hi);
                    const float vy = floor(v);
                    const int iy = int(vy);
                    const float wy = v - vy;
                    for (int ox = -1; ox <= 1; ++ox) {
                        const float u = clamp((ddx + float(ox) * kThird) / pc.kstep + c, lo, hi);
                        const float ux = floor(u);
                        const int ix = int(ux);
                        const float wx = u - ux;
                        m += (1.0 - wy) * ((1.0 - wx) * Sample(ix, iy) + wx * Sample(ix + 1, iy)) +
                             wy * ((1.0 - wx) * Sample(ix, iy + 1) + wx * Sample(ix + 1, iy + 1));
                    }
                }
                sum += f * (m / 9.0) / (pc.kstep * pc.kstep);
            } else {
                const float amp = f / (kPi * pc.sig2);
                const float r = amp * exp(-(ddy * ddy) / pc.sig2);
                if (r < 0.001) continue;
                sum += r * exp(-(ddx * ddx) / pc.sig2);
            }
        }
        if (sum != 0.0) pc.img.v[p] += sum;
    }
}
