// Cameras of the simulation that the page tests share.

// 2 can focus (its sharpness peaks at 120 of 0..250) and so comes first;
// 0 has fixed focus, a zoom and a brightness.
export const FOCUS_CAM = {
  number: 2,
  name: "Focus Cam",
  formats: [{ format: "YUYV", sizes: [[640, 480]] }],
  controls: [
    { id: "0x009a090a", min: 0, max: 250, step: 5, default: 0 },
    { id: "0x009a090c", type: "BOOLEAN", default: 1 },
  ],
  scene: { peak: 120 },
};

export const DESK_CAM = {
  number: 0,
  name: "Desk Cam",
  controls: [
    { id: "0x009a090d", min: 100, max: 500, step: 10, default: 100 },
    { id: "0x00980900", default: 128 },
  ],
};

export const ZOOM_ID = String(0x009a090d);
