// Chat lines of one room, kept in sessionStorage so a reload in the same tab
// shows them again. Only this tab sees them; nothing is stored on the server.

const MAX_ENTRIES = 200;
const KEY_PREFIX = 'quillmesh.chat.';

export class ChatHistory {
  constructor(roomId) {
    this.key = KEY_PREFIX + roomId;
    this.entries = [];
    try {
      const saved = JSON.parse(sessionStorage.getItem(this.key) || '[]');
      if (Array.isArray(saved)) this.entries = saved.filter(validEntry).slice(-MAX_ENTRIES);
    } catch { /* corrupt: start empty */ }
  }

  add(entry) {
    const e = {
      kind: entry.kind,
      author: entry.author || '',
      from: entry.from || '',
      text: String(entry.text),
      undelivered: !!entry.undelivered,
      at: Date.now(),
    };
    this.entries.push(e);
    if (this.entries.length > MAX_ENTRIES) this.entries.splice(0, this.entries.length - MAX_ENTRIES);
    try {
      sessionStorage.setItem(this.key, JSON.stringify(this.entries));
    } catch { /* storage full: the line still shows */ }
    return e;
  }
}

function validEntry(e) {
  return e && typeof e === 'object' && ['mine', 'theirs', 'system'].includes(e.kind) && typeof e.text === 'string';
}
