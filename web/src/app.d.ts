declare global {
  namespace App {}
  interface Window {
    /** Native events reach the page through this one dispatcher (set by the transport). */
    __vantrel_event?: (name: string, payload: unknown) => void;
  }
}

export {};
