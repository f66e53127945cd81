// Reads the screen's counter back from what a page shows, the same way for every remote-desktop
// client: at each animation frame, the largest video or canvas of the page is sampled at the
// counter band (16 cells of width/32 px across the top, white for a set bit of the value's Gray
// code, the inverted cells below as a check). Each new valid value is kept with the time of the
// animation frame that first showed it (milliseconds since the epoch, on the machine's clock).
// Evaluated as one expression in the page; window.trdCounter.take() hands over what was seen
// since the last call.
//
// Where the picture is a video element, each frame the browser presents is read as well (video
// frame callbacks), kept with the engine's own times for that frame: when its last packet came
// in, when it was handed to the compositor, how long its decode took and when the browser
// expected it on the display. With a WebRTC connection in the page (the test viewer's),
// window.trdCounter.stats() gives the receiver's running totals (jitter buffer, decode,
// assembly).
(() => {
  if (window.trdCounter) return true;
  const BITS = 16;
  const probe = document.createElement('canvas');
  const ctx = probe.getContext('2d', { willReadFrequently: true });
  let samples = [];
  let frames = [];
  let last = -1;
  let lastFrame = -1;
  let unreadable = 0;
  // Animation frames run and video frames presented since the last take().
  let animationFrames = 0;
  let presentedFrames = 0;
  let lastPresented = null;
  const wall = (t) => (t === undefined ? null : performance.timeOrigin + t);

  const sizeOf = (e) => (e instanceof HTMLVideoElement
    ? [e.videoWidth, e.videoHeight] : [e.width, e.height]);
  const source = () => {
    let best = null;
    let area = 0;
    for (const e of document.querySelectorAll('video, canvas')) {
      const [w, h] = sizeOf(e);
      if (w * h > area) { best = e; area = w * h; }
    }
    return best;
  };

  // The value the element shows, null for an unreadable band, undefined where there is no band.
  const valueOf = (e) => {
    const [w] = sizeOf(e);
    const cell = Math.floor(w / BITS / 2);
    if (cell < 4) return undefined;
    const bandW = BITS * cell;
    const bandH = 2 * cell;
    if (probe.width !== bandW || probe.height !== bandH) {
      probe.width = bandW;
      probe.height = bandH;
    }
    ctx.drawImage(e, 0, 0, bandW, bandH, 0, 0, bandW, bandH);
    const data = ctx.getImageData(0, 0, bandW, bandH).data;
    // The mean luma of a cell's middle ninth.
    const luma = (b, row) => {
      const x0 = b * cell + Math.floor(cell / 3);
      const y0 = row * cell + Math.floor(cell / 3);
      const n = Math.max(1, Math.floor(cell / 3));
      let sum = 0;
      for (let y = y0; y < y0 + n; y++) {
        for (let x = x0; x < x0 + n; x++) {
          const i = (y * bandW + x) * 4;
          sum += (data[i] + data[i + 1] + data[i + 2]) / 3;
        }
      }
      return sum / (n * n);
    };
    let value = 0;
    for (let b = 0; b < BITS; b++) {
      const top = luma(b, 0);
      const bottom = luma(b, 1);
      if (Math.abs(top - 128) < 50 || Math.abs(bottom - 128) < 50 || (top > 128) === (bottom > 128)) {
        return null;
      }
      if (top > 128) value |= 1 << b;
    }
    // The counter is drawn in Gray code.
    for (let shift = 1; shift < BITS; shift <<= 1) value ^= value >> shift;
    return value;
  };

  const watched = new WeakSet();
  const watch = (video) => {
    if (watched.has(video) || !video.requestVideoFrameCallback) return;
    watched.add(video);
    const onFrame = (now, meta) => {
      if (lastPresented !== null) presentedFrames += meta.presentedFrames - lastPresented;
      lastPresented = meta.presentedFrames;
      const value = valueOf(video);
      if (typeof value === 'number' && value !== lastFrame) {
        frames.push([value, wall(meta.receiveTime), wall(meta.presentationTime),
          meta.processingDuration === undefined ? null : meta.processingDuration * 1000,
          wall(meta.expectedDisplayTime)]);
        lastFrame = value;
        if (frames.length > 100000) frames.splice(0, 50000);
      }
      video.requestVideoFrameCallback(onFrame);
    };
    video.requestVideoFrameCallback(onFrame);
  };

  const read = () => {
    animationFrames++;
    // The animation frame's own time, before the band is copied out: the copy's cost is the
    // reader's, and it differs between a video and a canvas and grows with the picture.
    const at = performance.timeOrigin + performance.now();
    const e = source();
    if (e) {
      if (e instanceof HTMLVideoElement) watch(e);
      const value = valueOf(e);
      if (value === null) {
        unreadable++;
      } else if (value !== undefined && value !== last) {
        samples.push([value, at]);
        last = value;
        if (samples.length > 100000) samples.splice(0, 50000);
      }
    }
    requestAnimationFrame(read);
  };
  requestAnimationFrame(read);
  window.trdCounter = {
    take() {
      const out = { samples, unreadable, frames, animationFrames, presentedFrames };
      samples = [];
      frames = [];
      unreadable = 0;
      animationFrames = 0;
      presentedFrames = 0;
      return out;
    },
    async stats() {
      const pc = window.viewer && window.viewer.pc;
      if (!pc) return null;
      let out = null;
      (await pc.getStats()).forEach((s) => {
        if (s.type !== 'inbound-rtp' || s.kind !== 'video') return;
        out = {};
        for (const k of ['jitterBufferDelay', 'jitterBufferTargetDelay', 'jitterBufferMinimumDelay',
          'jitterBufferEmittedCount', 'totalDecodeTime', 'totalProcessingDelay', 'framesDecoded',
          'totalAssemblyTime', 'framesAssembledFromMultiplePackets']) {
          out[k] = s[k] || 0;
        }
      });
      return out;
    },
  };
  return true;
})()
