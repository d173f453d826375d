# SPDX-License-Identifier: MIT
# Input profiles of the simulator's models: nominal chromaticities of each model's sensor
# (CIE xy of red, green, blue) with a D65 white and the tone curve of quillet's table
# (exponent 2.0). scanner.icc, the module's default, is the default model's.
set(TINTEX_PROFILES
  "TQ-1000S|0.650,0.330,0.300,0.610,0.150,0.060"
  "TQ-2000D|0.655,0.335,0.290,0.620,0.152,0.055"
  "TQ-3000DX|0.645,0.332,0.305,0.600,0.148,0.065"
  "TQ-600F|0.640,0.330,0.310,0.595,0.155,0.070"
  "TQ-1500B|0.648,0.331,0.298,0.612,0.150,0.058"
  "TQ-5100R|0.652,0.334,0.295,0.615,0.151,0.060")
set(TINTEX_DEFAULT_PROFILE "TQ-1000S")
