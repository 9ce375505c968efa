// Camera and microphone before joining: asks for them, previews them, lets the
// user switch devices and turn either off, and explains a refusal. The stream
// it opened is handed to the call with takeStream(); otherwise stop() ends it.
//
// States: none, starting, ready, failed (error set). Main thread only.

import { settings } from './config.js';

export class MediaPicker {
  constructor({ video, onChange }) {
    this.video = video;
    this.onChange = onChange;
    this.stream = null;
    this.state = 'none';
    this.error = null;
    this.devices = [];
    this.micOn = true;
    this.camOn = true;
    this.seq = 0;
  }

  changed() {
    try { this.onChange(); } catch (e) { console.warn(e); }
  }

  hasAudio() { return !!this.stream?.getAudioTracks().length; }

  hasVideo() { return !!this.stream?.getVideoTracks().length; }

  cameraId() { return this.stream?.getVideoTracks()[0]?.getSettings().deviceId || ''; }

  micId() { return this.stream?.getAudioTracks()[0]?.getSettings().deviceId || ''; }

  async start() {
    const seq = ++this.seq;
    this.release();
    this.state = 'starting';
    this.error = null;
    this.changed();
    if (!navigator.mediaDevices?.getUserMedia) {
      this.fail({ name: 'InsecureContext' });
      return;
    }
    let stream = null;
    let firstError = null;
    // Both, else whichever exists; a refusal is final, asking again would not help.
    const video = settings.video;
    for (const constraints of [{ audio: true, video }, { audio: true, video: false }, { audio: false, video }]) {
      try {
        stream = await navigator.mediaDevices.getUserMedia(constraints);
        break;
      } catch (e) {
        firstError = firstError || e;
        if (e?.name === 'NotAllowedError' || e?.name === 'SecurityError') break;
      }
    }
    if (seq !== this.seq) {
      stream?.getTracks().forEach((t) => t.stop());
      return;
    }
    if (!stream) {
      this.fail(firstError);
      return;
    }
    this.stream = stream;
    this.apply();
    await this.listDevices();
    if (seq !== this.seq) return;
    this.state = 'ready';
    this.changed();
  }

  fail(err) {
    this.state = 'failed';
    this.error = err;
    this.changed();
  }

  async listDevices() {
    try {
      this.devices = (await navigator.mediaDevices.enumerateDevices())
        .filter((d) => d.kind === 'videoinput' || d.kind === 'audioinput');
    } catch {
      this.devices = [];
    }
  }

  apply() {
    this.stream?.getAudioTracks().forEach((t) => { t.enabled = this.micOn; });
    this.stream?.getVideoTracks().forEach((t) => { t.enabled = this.camOn; });
    if (this.video && this.video.srcObject !== this.stream) this.video.srcObject = this.stream;
  }

  toggleMic() {
    this.micOn = !this.micOn;
    this.apply();
    this.changed();
  }

  toggleCam() {
    this.camOn = !this.camOn;
    this.apply();
    this.changed();
  }

  async useDevice(kind, deviceId) {
    if (!this.stream || !deviceId) return;
    const seq = this.seq;
    let fresh;
    try {
      const base = kind === 'video' && typeof settings.video === 'object' ? settings.video : {};
      fresh = await navigator.mediaDevices.getUserMedia({ [kind]: { ...base, deviceId: { exact: deviceId } } });
    } catch (e) {
      console.warn('device switch failed', e?.name);
      return;
    }
    if (seq !== this.seq || !this.stream) {
      fresh.getTracks().forEach((t) => t.stop());
      return;
    }
    const old = kind === 'audio' ? this.stream.getAudioTracks() : this.stream.getVideoTracks();
    for (const t of old) {
      this.stream.removeTrack(t);
      t.stop();
    }
    for (const t of fresh.getTracks()) this.stream.addTrack(t);
    this.apply();
    this.changed();
  }

  // Hands the stream over; the picker no longer stops it.
  takeStream() {
    const s = this.stream;
    this.stream = null;
    this.seq += 1;
    if (this.video) this.video.srcObject = null;
    return s;
  }

  release() {
    this.stream?.getTracks().forEach((t) => t.stop());
    this.stream = null;
    if (this.video) this.video.srcObject = null;
  }

  stop() {
    this.seq += 1;
    this.release();
    this.state = 'none';
  }
}

// What went wrong with the camera and microphone, and what to do about it.
export function describeMediaError(err) {
  switch (err?.name) {
    case 'NotAllowedError':
    case 'SecurityError':
      return 'Camera and microphone are blocked for this page. To allow them, select the camera or lock '
        + 'icon in the address bar, choose “Allow”, then press “Try again”. You can also join with chat only.';
    case 'NotFoundError':
    case 'OverconstrainedError':
      return 'No camera or microphone was found. Connect one and press “Try again”, or join with chat only.';
    case 'NotReadableError':
    case 'AbortError':
      return 'The camera or microphone is busy in another app. Close that app and press “Try again”, '
        + 'or join with chat only.';
    case 'InsecureContext':
      return 'Camera and microphone only work on a secure (https) page. You can join with chat only.';
    default:
      return 'The camera and microphone could not be started. Press “Try again”, or join with chat only.';
  }
}
