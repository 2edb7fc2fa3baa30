/// <reference types="vite/client" />
declare const __TEVRA_BUILD__: number;
declare const __TEVRA_VERSION__: string;
