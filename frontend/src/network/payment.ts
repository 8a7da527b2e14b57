// The card-payment provider's script: loaded once per page through the
// provider's loader (one shared script element; a present one is reused) and
// one provider instance per form. The publishable key is a build setting.
import { loadStripe } from "@stripe/stripe-js/pure";
import type { Stripe } from "@stripe/stripe-js";

export const PUBLISHABLE_KEY: string = __ZELV_STRIPE_KEY__;

// A new provider instance; the loader shares one script element and may try
// again after a failed load.
export const loadProvider = (): Promise<Stripe | null> => loadStripe(PUBLISHABLE_KEY);
