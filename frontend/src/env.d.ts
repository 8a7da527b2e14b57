// Values the build puts into the page (vite.config.ts `define`).
declare const __ZELV_STRIPE_KEY__: string;
